// What tier-1 and the previews share: decoding a photo file, its 64-bit
// average hash, and the names of the files made from it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "photos/error.h"

namespace halm::photos {

// imaging::decode_file with the photo library's fallback: a failure is the
// Decode case of PhotoError ("migration 0 failed: decode: ..."). `fit_box`
// lets a JPEG decode at the smallest DCT scale that still covers that box.
// The file is opened beneath its watched folder `root`, never through a link
// below it, so a folder swapped for a link since the scan cannot lead the
// decode outside.
PhotoResult<imaging::Decoded> decode_image(const std::filesystem::path& root, const std::filesystem::path& path,
                                           std::uint32_t fit_box = 0);

// The 8 x 8 average hash: the image resampled to 8 x 8 (triangle filter,
// aspect ignored), Rec. 709 grey, mean = sum >> 6, bit i set when grey i
// (row-major) is above the mean.
std::uint64_t average_hash(const imaging::Image& img);
// The hash as stored: 8 bytes, least significant first.
std::vector<std::uint8_t> hash_bytes(std::uint64_t h);
// 16 lower-case hexadecimal digits, most significant first.
std::string hash_hex(std::uint64_t h);
// The hash back from 8 stored bytes; none for any other length.
std::optional<std::uint64_t> hash_from_bytes(const std::vector<std::uint8_t>& b);

// A photo's own file stem: "<hash>-<id>", or "id<id>" without a hash. Files
// are never shared between photos, even when their hashes are equal.
std::string file_stem(std::optional<std::uint64_t> hash, std::int64_t id);
// <folder>/<first two characters of the stem>/<stem><ext>
std::filesystem::path stem_path(const std::filesystem::path& folder, const std::string& stem, const char* ext);

// A path as text for the store (anything that is not UTF-8 becomes U+FFFD).
std::string path_text(const std::filesystem::path& p);

}  // namespace halm::photos
