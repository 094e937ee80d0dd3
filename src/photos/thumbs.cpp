/*
 * Turns a photo file into pixels and a 64-bit fingerprint, then names files from that fingerprint.
 * The image from decode_image is what average_hash reads; the hash goes to the store as bytes and
 * into file_stem as hex, and stem_path spreads the stems over subfolders. No state is kept between
 * calls.
 */
#include "photos/thumbs.h"

#include <fmt/format.h>

#include "common/held_dir.h"
#include "common/os_io.h"
#include "common/text.h"
#include "imaging/resize.h"

namespace halm::photos {

namespace {

// The second chance of the platform's own image codec. This platform has none:
// the attempt always fails, and the first failure is the one answered.
std::optional<std::string> platform_codec_second_chance(const std::filesystem::path&) {
  return std::string("no HEIC decoder on this platform");
}

}  // namespace

PhotoResult<imaging::Decoded> decode_image(const std::filesystem::path& root, const std::filesystem::path& path,
                                           std::uint32_t fit_box) {
  imaging::DecodeOptions o;
  o.fit_box = fit_box;
  auto fd = held_dir::open_regular_below(root, path);
  if (!fd) {
    // As the decoder words a file it cannot open.
    const bool other = fd.error() == held_dir::make_error_code(held_dir::HeldError::not_regular);
    return std::unexpected(imaging::DecodeError{
        imaging::DecodeError::Kind::Io,
        other ? std::string("open: not a regular file") : "open: " + os_io::os_error_text(fd.error().value())});
  }
  auto d = imaging::decode_open(fd->get(), path, o);
  // On failure the decoder's own error is answered below, whatever the second attempt says.
  if (d) return std::move(*d);
  // What is refused for its size is not offered to the platform codec either.
  if (d.error().kind != imaging::DecodeError::Kind::TooLarge) (void)platform_codec_second_chance(path);
  return std::unexpected(std::move(d).error());
}

std::uint64_t average_hash(const imaging::Image& img) {
  const imaging::Image small = imaging::resize_triangle(img, 8, 8);
  std::array<unsigned, 64> grey{};
  unsigned sum = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t* p = small.pixels.data() + i * small.channels;
    // The weights add up to 10000 and 5000 rounds to nearest, so white gives (2550000 + 5000) /
    // 10000 = 255. Three channels are read, so the image needs at least three.
    grey[i] = (2126u * p[0] + 7152u * p[1] + 722u * p[2] + 5000u) / 10000u;
    sum += grey[i];
  }
  const unsigned mean = sum >> 6;
  std::uint64_t h = 0;
  // The comparison is strict: an image of one flat colour has no grey above its mean and hashes to
  // 0.
  for (std::size_t i = 0; i < 64; ++i)
    if (grey[i] > mean) h |= std::uint64_t{1} << i;
  return h;
}

std::vector<std::uint8_t> hash_bytes(std::uint64_t h) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
  return b;
}

std::string hash_hex(std::uint64_t h) { return fmt::format("{:016x}", h); }

std::optional<std::uint64_t> hash_from_bytes(const std::vector<std::uint8_t>& b) {
  if (b.size() != 8) return std::nullopt;
  std::uint64_t h = 0;
  // Starts at the last byte, so b[0] ends up lowest, undoing hash_bytes.
  for (int i = 7; i >= 0; --i) h = (h << 8) | b[static_cast<std::size_t>(i)];
  return h;
}

std::string file_stem(std::optional<std::uint64_t> hash, std::int64_t id) {
  return hash ? hash_hex(*hash) + "-" + std::to_string(id) : "id" + std::to_string(id);
}

std::filesystem::path stem_path(const std::filesystem::path& folder, const std::string& stem, const char* ext) {
  // Stem "00000000000000ab-7" goes into folder "00"; stems without a hash, such as "id7", share
  // the folder "id".
  return folder / stem.substr(0, 2) / (stem + ext);
}

std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace halm::photos
