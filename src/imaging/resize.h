// The triangle (linear) resampler: separable, with the filter's support widened
// by the scale factor when shrinking, so every source pixel contributes.
#pragma once

#include <cstdint>
#include <utility>

#include "imaging/image.h"

namespace halm::imaging {

// The image resampled to exactly width × height (aspect ratio not kept).
// Alpha images are filtered premultiplied, so transparent pixels do not bleed
// their colour into the edges. A size of 0 is taken as 1.
Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height);

// The size of an image of w × h scaled by min(box / w, box / h): each side
// rounded to the nearest integer and at least 1. An image smaller than the
// box is enlarged until one side reaches it.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t box);

// resize_triangle to fit_within(box); an image already of that size is
// returned unchanged.
Image resize_to_box(const Image& src, std::uint32_t box);

}  // namespace halm::imaging
