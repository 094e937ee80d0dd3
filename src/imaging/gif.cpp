// GIF through giflib: the first image of the file, drawn on a transparent
// canvas of the logical screen. giflib reports errors as codes, never jumps.
#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "imaging/codecs.h"

namespace halm::imaging::detail {

namespace {

// A read may return less than asked, so it is repeated until len is met. End of file and a read
// error both end the loop, and giflib takes the short count as a failure.
int on_read(GifFileType* gif, GifByteType* buf, int len) {
  auto* src = static_cast<Source*>(gif->UserData);
  int got = 0;
  while (got < len) {
    auto n = src->read(buf + got, static_cast<std::size_t>(len - got));
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

// Runs on every return of decode_gif after a successful open. The close error is dropped because
// the result is already decided.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

std::string gif_error(int code) {
  const char* t = GifErrorString(code);
  return t ? t : "GIF decoder failed (" + std::to_string(code) + ")";
}

}  // namespace

// Walks the records up to the first image, remembering the transparent index from extensions on
// the way, and returns from inside the loop once that image is drawn.
DecodeResult decode_gif(Source& src, const DecodeOptions& opts) {
  src.seek(0);
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, on_read, &err));
  if (!gif) return corrupt(gif_error(err));
  const auto sw = static_cast<std::uint64_t>(gif->SWidth > 0 ? gif->SWidth : 0);
  const auto sh = static_cast<std::uint64_t>(gif->SHeight > 0 ? gif->SHeight : 0);
  // The canvas has the size of the logical screen, not of the frame, so the screen is what the cap
  // applies to.
  if (auto r = check_pixel_cap(sw, sh, opts); r) return std::unexpected(std::move(*r));

  // This value is -1, which no 8-bit index equals, so without a graphics control block every pixel
  // of the frame is drawn.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return corrupt(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return corrupt("GIF file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return corrupt(gif_error(gif->Error));
      // ext points at a length byte followed by the data, and turns null after the last sub-block.
      // The chain must be read to its end before the next record can be.
      while (ext) {
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4) {
          GraphicsControlBlock gcb;
          // A block giflib refuses leaves the earlier index in force; a later valid one replaces
          // it.
          if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return corrupt(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return corrupt(gif_error(gif->Error));
    const GifImageDesc& d = gif->Image;
    // A frame must lie inside the logical screen; anything else is malformed.
    if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 ||
        std::uint64_t(d.Left) + std::uint64_t(d.Width) > sw || std::uint64_t(d.Top) + std::uint64_t(d.Height) > sh)
      return corrupt("GIF frame lies outside the logical screen");
    // A frame's own colour table takes precedence over the screen's.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) return corrupt("GIF image has no colour table");

    Decoded out;
    out.width = static_cast<std::uint32_t>(sw);
    out.height = static_cast<std::uint32_t>(sh);
    Image& img = out.image;
    // Zeroed pixels have alpha 0, so whatever the frame does not cover, or skips as transparent,
    // stays transparent.
    img = blank(out.width, out.height, 4);
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    // Places one decoded line at the frame's offset: with Left = 10, x = 3 lands at byte 52 of
    // canvas row Top + y.
    auto draw = [&](int y) {
      std::uint8_t* row = img.row(static_cast<std::uint32_t>(d.Top + y)) + std::size_t(d.Left) * 4;
      for (int x = 0; x < d.Width; ++x) {
        int idx = line[static_cast<std::size_t>(x)];
        if (idx == transparent) continue;
        std::uint8_t* p = row + std::size_t(x) * 4;
        if (idx < map->ColorCount) {
          const GifColorType& c = map->Colors[idx];
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
        }  // an index past the table is drawn black
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Lines arrive in four passes. For a height of 10 they are rows 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9, so each row is drawn once.
      static constexpr int kStart[4] = {0, 4, 2, 1};
      static constexpr int kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
          if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return corrupt(gif_error(gif->Error));
          draw(y);
        }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return corrupt(gif_error(gif->Error));
        draw(y);
      }
    }
    return out;
  }
}

}  // namespace halm::imaging::detail
