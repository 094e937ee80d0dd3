// WebP through libwebp; an animation gives its first frame, composed on its canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "imaging/codecs.h"
#include "common/try.h"

namespace halm::imaging::detail {

namespace {

// The switch has no default, so a status outside the list falls through to the general text at the
// end.
std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data (truncated file)";
  }
  return "WebP decoder failed";
}

// Lets unique_ptr free the decoder on each of the early returns in the animation branch.
struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

}  // namespace

DecodeResult decode_webp(Source& src, const DecodeOptions& opts) {
  // The headers name the size; the cap is checked before the whole file is read.
  std::uint8_t head[64];
  src.seek(0);
  auto n = src.read(head, sizeof head);
  if (n < 0) return fail(DecodeError::Kind::Io, "read error");
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(head, static_cast<std::size_t>(n), &f);
  // With only a 64-byte prefix, "not enough data" may just mean the header runs on past it, so it
  // is not yet an error; the cap check is then left to the second parse.
  if (st != VP8_STATUS_OK && st != VP8_STATUS_NOT_ENOUGH_DATA) return corrupt(status_text(st));
  if (st == VP8_STATUS_OK) {
    if (auto r = check_pixel_cap(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height), opts); r)
      return std::unexpected(std::move(*r));
  }
  const std::vector<std::uint8_t> bytes = HALM_TRY(read_all(src));
  // Now the whole file is there, so "not enough data" means it is truncated and fails like the
  // other statuses.
  st = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (st != VP8_STATUS_OK) return corrupt(status_text(st));
  if (auto r = check_pixel_cap(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height), opts); r)
    return std::unexpected(std::move(*r));

  Decoded out;
  out.width = static_cast<std::uint32_t>(f.width);
  out.height = static_cast<std::uint32_t>(f.height);
  Image& img = out.image;
  if (f.has_animation) {
    WebPAnimDecoderOptions ao;
    if (!WebPAnimDecoderOptionsInit(&ao)) return unsupported("WebP library version mismatch");
    ao.color_mode = MODE_RGBA;
    ao.use_threads = 0;
    // WebPData only points at the bytes and the decoder reads through it, so `bytes` has to
    // outlive `dec`; its earlier declaration ensures that.
    WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDeleter> dec(WebPAnimDecoderNew(&data, &ao));
    if (!dec) return corrupt("invalid animated WebP");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return corrupt("invalid animated WebP");
    if (auto r = check_pixel_cap(info.canvas_width, info.canvas_height, opts); r)
      return std::unexpected(std::move(*r));
    // The frame buffer belongs to the decoder and is gone once the decoder is deleted, hence the
    // copy below and no free here.
    std::uint8_t* frame = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &frame, &ts) || !frame)
      return corrupt("animated WebP has no decodable frame");
    img = blank(info.canvas_width, info.canvas_height, 4);
    std::memcpy(img.pixels.data(), frame, img.pixels.size());
    // The canvas size replaces the size from the bitstream features, so the reported size matches
    // the pixels copied.
    out.width = info.canvas_width;
    out.height = info.canvas_height;
    return out;
  }
  img = blank(out.width, out.height, f.has_alpha ? 4 : 3);
  const int stride = static_cast<int>(img.stride());
  std::uint8_t* ok = f.has_alpha
                         ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), stride)
                         : WebPDecodeRGBInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), stride);
  if (!ok) {
    // The simple API gives no reason; ask the detailed decoder for one.
    WebPDecoderConfig cfg;
    if (WebPInitDecoderConfig(&cfg)) {
      cfg.output.colorspace = f.has_alpha ? MODE_RGBA : MODE_RGB;
      // Marks the pixels as ours: the decoder writes into the existing buffer, and
      // WebPFreeDecBuffer leaves it alone. Overwriting it is harmless, since this path ends in an
      // error anyway.
      cfg.output.is_external_memory = 1;
      cfg.output.u.RGBA.rgba = img.pixels.data();
      cfg.output.u.RGBA.stride = stride;
      cfg.output.u.RGBA.size = img.pixels.size();
      VP8StatusCode why = WebPDecode(bytes.data(), bytes.size(), &cfg);
      WebPFreeDecBuffer(&cfg.output);
      if (why != VP8_STATUS_OK) return corrupt(status_text(why));
    }
    // Reached when the second decode gives no reason, or even succeeds; the first failure still
    // stands.
    return corrupt("WebP decoder failed");
  }
  return out;
}

}  // namespace halm::imaging::detail
