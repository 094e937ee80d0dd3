// Decoded pixels and the small operations every caller of the decoders needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halm::imaging {

// Both caps are 512 MiB: a file larger than kMaxSourceBytes is not read, and no
// decoder allocates an image of more than kMaxPixelBytes (width × height × 4,
// checked from the header before any pixel is allocated).
inline constexpr std::uint64_t kMaxSourceBytes = 536870912;
inline constexpr std::uint64_t kMaxPixelBytes = 536870912;

// 8-bit pixels, rows top first, tightly packed; 3 channels (RGB) or 4 (RGBA,
// not premultiplied).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;
  std::vector<std::uint8_t> pixels;

  std::size_t stride() const { return static_cast<std::size_t>(width) * channels; }
  bool has_alpha() const { return channels == 4; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * stride(); }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * stride(); }
};

// An image of the given size with zeroed pixels.
Image blank(std::uint32_t width, std::uint32_t height, std::uint8_t channels);

// The same pixels with alpha dropped (RGB) or added as opaque (RGBA).
Image to_rgb(Image img);
Image to_rgba(Image img);

// Turns an image stored in one of the eight EXIF/TIFF orientations (1 = as
// stored, 2 = mirrored, 3 = rotated 180°, 4 = flipped, 5 = transposed,
// 6 = needs 90° clockwise, 7 = transversed, 8 = needs 90° anticlockwise) into
// its upright form. Any other value leaves the image as it is.
Image apply_orientation(Image img, int orientation);
// Whether the orientation swaps width and height.
inline bool orientation_swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace halm::imaging
