// What the format decoders share: a byte source they pull from, and the
// per-format entry points decode.cpp dispatches to. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/decode.h"

namespace halm::imaging::detail {

// A seekable byte source. Its calls never throw: the decoders call them from
// inside C libraries.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes from the current position: the count (0 at the end), or -1
  // when the read failed.
  virtual std::ptrdiff_t read(void* buf, std::size_t n) noexcept = 0;
  // Moves to an absolute position (which may lie past the end: reads there give 0).
  virtual bool seek(std::uint64_t pos) noexcept = 0;
  virtual std::uint64_t tell() const noexcept = 0;
  virtual std::uint64_t size() const noexcept = 0;
};

// Bytes already in memory.
class MemSource final : public Source {
 public:
  explicit MemSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::ptrdiff_t read(void* buf, std::size_t n) noexcept override;
  bool seek(std::uint64_t pos) noexcept override;
  std::uint64_t tell() const noexcept override { return pos_; }
  std::uint64_t size() const noexcept override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// An open descriptor of a regular file, read with pread at our own position.
class FdSource final : public Source {
 public:
  FdSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::ptrdiff_t read(void* buf, std::size_t n) noexcept override;
  bool seek(std::uint64_t pos) noexcept override;
  std::uint64_t tell() const noexcept override { return pos_; }
  std::uint64_t size() const noexcept override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// A decoder answers the pixels or its own error (decode.cpp adds "decode: " to the text).
using DecodeResult = std::expected<Decoded, DecodeError>;

inline std::unexpected<DecodeError> fail(DecodeError::Kind k, std::string text) {
  return std::unexpected(DecodeError{k, std::move(text)});
}
inline std::unexpected<DecodeError> corrupt(std::string text) { return fail(DecodeError::Kind::Corrupt, std::move(text)); }
inline std::unexpected<DecodeError> unsupported(std::string text) {
  return fail(DecodeError::Kind::Unsupported, std::move(text));
}

// The whole source from its start (it is at most kMaxSourceBytes long).
std::expected<std::vector<std::uint8_t>, DecodeError> read_all(Source& src);

// The refusal when width × height × 4 exceeds the cap (TooLarge) or the image
// has no pixels (Corrupt); none when it fits.
std::optional<DecodeError> check_pixel_cap(std::uint64_t width, std::uint64_t height, const DecodeOptions& opts);

DecodeResult decode_jpeg(Source& src, const DecodeOptions& opts);
DecodeResult decode_png(Source& src, const DecodeOptions& opts);
DecodeResult decode_gif(Source& src, const DecodeOptions& opts);
DecodeResult decode_bmp(Source& src, const DecodeOptions& opts);
DecodeResult decode_tiff(Source& src, const DecodeOptions& opts);
DecodeResult decode_webp(Source& src, const DecodeOptions& opts);

// The orientation (1..8) in an EXIF block as carried by a JPEG APP1 segment
// ("Exif\0\0" and a TIFF structure); 1 when there is none or it is malformed.
int exif_orientation(std::span<const std::uint8_t> app1);

}  // namespace halm::imaging::detail
