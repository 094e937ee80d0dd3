// Encoders of the photo library's files: lossless WebP thumbnails and
// baseline JPEG previews. Errors are the encoder's own texts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace halm::imaging {

// Lossless WebP (VP8L) of the image as RGBA, with no ICC, EXIF or XMP chunks.
// `reserve` is the buffer's initial room.
std::expected<std::vector<std::uint8_t>, std::string> encode_webp_lossless(const Image& img, std::size_t reserve = 40960);

// Baseline (sequential, Huffman-coded) JPEG of the image as 8-bit RGB (alpha
// dropped), with the standard quantisation tables scaled for `quality`.
// The output is appended to `out`, whose capacity the caller may have reserved.
std::expected<void, std::string> encode_jpeg_baseline(const Image& img, int quality, std::vector<std::uint8_t>& out);

}  // namespace halm::imaging
