// TIFF through libtiff, opened with TIFFClientOpenExt over our byte source:
// per-handle error and warning handlers and an allocation cap, never the
// process-wide handlers, since several decodes run at once. Memory mapping is
// off ("m"), so a file truncated while we read it cannot fault.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "imaging/codecs.h"

namespace halm::imaging::detail {

namespace {

struct Handle {
  Source* src;
  char message[512];
};

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* h = static_cast<Handle*>(user);
  if (h->message[0]) return 1;  // the first error is the cause; later ones follow from it
  char text[400];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (module && *module) std::snprintf(h->message, sizeof h->message, "%s: %s", module, text);
  else std::snprintf(h->message, sizeof h->message, "%s", text);
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t proc_read(thandle_t fd, void* buf, tmsize_t size) {
  auto* h = static_cast<Handle*>(static_cast<void*>(fd));
  if (size <= 0) return 0;
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(size)) {
    auto n = h->src->read(static_cast<char*>(buf) + got, static_cast<std::size_t>(size) - got);
    if (n < 0) return got ? static_cast<tmsize_t>(got) : -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<tmsize_t>(got);
}

tmsize_t proc_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t proc_seek(thandle_t fd, toff_t off, int whence) {
  auto* h = static_cast<Handle*>(static_cast<void*>(fd));
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = h->src->tell();
  else if (whence == SEEK_END) base = h->src->size();
  std::uint64_t pos = base + off;
  if (pos < base || !h->src->seek(pos)) return static_cast<toff_t>(-1);
  return pos;
}

int proc_close(thandle_t) { return 0; }
toff_t proc_size(thandle_t fd) { return static_cast<Handle*>(static_cast<void*>(fd))->src->size(); }
int proc_map(thandle_t, void**, toff_t*) { return 0; }
void proc_unmap(thandle_t, void*, toff_t) {}

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::string tiff_error(const Handle& h, const char* fallback) { return h.message[0] ? h.message : fallback; }

// The raster layout that makes libtiff copy the stored rows and columns as
// they are; our own code applies the orientation afterwards.
uint16_t stored_grid_request(uint16_t orientation) {
  switch (orientation) {
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP: return ORIENTATION_TOPRIGHT;
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT: return ORIENTATION_BOTRIGHT;
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_LEFTBOT: return ORIENTATION_BOTLEFT;
    default: return ORIENTATION_TOPLEFT;
  }
}

}  // namespace

DecodeResult decode_tiff(Source& src, const DecodeOptions& opts) {
  Handle h{&src, {0}};
  src.seek(0);
  std::unique_ptr<TIFFOpenOptions, OptionsFree> o(TIFFOpenOptionsAlloc());
  if (!o) return corrupt("out of memory");
  TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), static_cast<tmsize_t>(opts.max_pixel_bytes));
  TIFFOpenOptionsSetErrorHandlerExtR(o.get(), on_error, &h);
  TIFFOpenOptionsSetWarningHandlerExtR(o.get(), on_warning, &h);
  std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("image", "rm", static_cast<thandle_t>(static_cast<void*>(&h)),
                                                         proc_read, proc_write, proc_seek, proc_close, proc_size,
                                                         proc_map, proc_unmap, o.get()));
  if (!tif) return corrupt(tiff_error(h, "not a readable TIFF file"));
  uint32_t w = 0, ht = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &ht))
    return corrupt(tiff_error(h, "TIFF image has no size"));
  if (auto r = check_pixel_cap(w, ht, opts); r) return std::unexpected(std::move(*r));
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);

  char emsg[1024] = {0};
  if (!TIFFRGBAImageOK(tif.get(), emsg)) return unsupported(std::string(emsg[0] ? emsg : "unsupported TIFF layout"));
  TIFFRGBAImage rgba;
  std::memset(&rgba, 0, sizeof rgba);
  if (!TIFFRGBAImageBegin(&rgba, tif.get(), 0, emsg))
    return unsupported(std::string(emsg[0] ? emsg : "unsupported TIFF layout"));
  rgba.req_orientation = stored_grid_request(rgba.orientation);
  Decoded out;
  out.width = w;
  out.height = ht;
  out.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  Image& img = out.image;
  img.width = w;
  img.height = ht;
  img.channels = 4;
  try {
    img.pixels.resize(img.stride() * ht);
  } catch (const std::bad_alloc&) {
    TIFFRGBAImageEnd(&rgba);
    return corrupt("out of memory");
  }
  // The raster is packed ABGR words, which on a little-endian machine are the
  // bytes R, G, B, A in memory order.
  static_assert(std::endian::native == std::endian::little);
  int ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(img.pixels.data()), w, ht);
  const bool has_alpha = rgba.alpha != 0;
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return corrupt(tiff_error(h, "TIFF image data could not be read"));
  if (!has_alpha) {
    out.image = to_rgb(std::move(out.image));
    return out;
  }
  // libtiff hands alpha back premultiplied; the rest of the library works straight.
  for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    unsigned a = img.pixels[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c)
      img.pixels[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (img.pixels[i + c] * 255u + a / 2) / a));
  }
  return out;
}

}  // namespace halm::imaging::detail
