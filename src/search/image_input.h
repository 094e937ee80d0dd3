// The CLIP image model's input: the picture scaled (bicubic) so its shorter
// side is 224 pixels, the middle 224 x 224 square cut out, and each channel
// scaled to 0..1 and normalised with CLIP's mean and deviation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "search/embed.h"

namespace halm::search {

inline constexpr int kClipSize = 224;

// Decoded pixels, four bytes (R, G, B, A) per pixel, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// 3 x 224 x 224 floats, channel-major (all R, then G, then B). Alpha is ignored.
std::vector<float> clip_pixels(const RgbaImage& image);

// Decodes the file and prepares it; an unreadable file is an Io error, an
// undecodable one a Model error.
std::expected<std::vector<float>, EmbedError> clip_image_input(const std::filesystem::path& file);

}  // namespace halm::search
