// The CLIP image model's input: the picture decoded and turned upright, scaled
// (bicubic) so its shorter side is 224 pixels, the middle 224 x 224 square cut
// out, and each channel scaled to 0..1 and normalised with CLIP's mean and
// deviation.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "imaging/image.h"
#include "search/embed.h"

namespace halm::search {

inline constexpr int kClipSize = 224;

// 3 x 224 x 224 floats, channel-major (all R, then G, then B). Alpha is ignored.
std::vector<float> clip_pixels(const imaging::Image& image);

// Decodes the file and prepares it; an unreadable file is an Io error, an
// undecodable one a Model error.
std::expected<std::vector<float>, EmbedError> clip_image_input(const std::filesystem::path& file);

}  // namespace halm::search
