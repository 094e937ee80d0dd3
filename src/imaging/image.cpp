/*
 * Creates zeroed images, converts between RGB and RGBA within one pixel vector, and turns stored
 * images upright. Images are taken by value, so a caller that moves one in gives up its buffer
 * instead of copying it. Input that needs no change is handed straight back.
 */
#include "imaging/image.h"

namespace halm::imaging {

Image blank(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.pixels.assign(img.stride() * height, 0);
  return img;
}

Image to_rgb(Image img) {
  if (img.channels == 3) return img;
  const std::size_t n = std::size_t{img.width} * img.height;
  std::uint8_t* p = img.pixels.data();
  // Runs forwards: the write position 3i never passes the read position 4i, so unread pixels
  // survive.
  for (std::size_t i = 0; i < n; ++i) {
    p[3 * i] = p[4 * i];
    p[3 * i + 1] = p[4 * i + 1];
    p[3 * i + 2] = p[4 * i + 2];
  }
  img.pixels.resize(3 * n);
  img.pixels.shrink_to_fit();
  img.channels = 3;
  return img;
}

Image to_rgba(Image img) {
  if (img.channels == 4) return img;
  const std::size_t n = std::size_t{img.width} * img.height;
  img.pixels.resize(4 * n);
  std::uint8_t* p = img.pixels.data();
  // Runs backwards, and from alpha down to red, because the pixels spread out: for i = 1, writing
  // red to p[4] first would destroy the green still stored there.
  for (std::size_t i = n; i-- > 0;) {
    p[4 * i + 3] = 255;
    p[4 * i + 2] = p[3 * i + 2];
    p[4 * i + 1] = p[3 * i + 1];
    p[4 * i] = p[3 * i];
  }
  img.channels = 4;
  return img;
}

Image apply_orientation(Image img, int orientation) {
  if (orientation < 2 || orientation > 8) return img;
  const std::uint32_t w = img.width, h = img.height;
  const bool swap = orientation_swaps_axes(orientation);
  Image out = blank(swap ? h : w, swap ? w : h, img.channels);
  const std::uint8_t ch = img.channels;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::uint8_t* d = out.row(y);
    for (std::uint32_t x = 0; x < out.width; ++x, d += ch) {
      // (sx, sy): where the upright pixel (x, y) is stored.
      std::uint32_t sx = x, sy = y;
      // For orientation 6 and a stored 4 × 3 image, the output is 3 × 4 and its (0, 0) comes from
      // (0, 2), the stored bottom left.
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      const std::uint8_t* s = img.row(sy) + std::size_t{sx} * ch;
      for (std::uint8_t c = 0; c < ch; ++c) d[c] = s[c];
    }
  }
  return out;
}

}  // namespace halm::imaging
