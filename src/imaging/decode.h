// Image decoding for the photo library and the image embedder.
//
//   auto d = imaging::decode_file(path);            // Decoded or a DecodeError
//   if (!d) log(d.error().text);                     // "open: ...", "decode: ...", ...
//   Image upright = imaging::apply_orientation(std::move(d->image), d->orientation);
//
// Formats: JPEG, PNG, GIF (first frame), BMP, TIFF (first page) and WebP (the
// first frame of an animation). The format comes from the first bytes, else
// from the file name's extension. HEIC/HEIF is recognised but not decoded.
//
// Safety: a file is opened O_RDONLY|O_NONBLOCK and must be a regular file (a
// FIFO or device is refused before any read); a file above kMaxSourceBytes is
// refused; every decoder checks width × height × 4 against the pixel cap from
// the header before it allocates pixels, and the libraries run with their own
// allocation limits and per-call error handlers (no process-wide state), so
// several decodes may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "imaging/image.h"

namespace halm::imaging {

enum class Format { Unknown, Jpeg, Png, Gif, Bmp, Tiff, WebP, Heif };
std::string_view format_name(Format f);

// The format named by the first bytes of a file (16 are enough).
Format sniff(std::span<const std::uint8_t> head);
// The format named by a file name's extension (ASCII case ignored).
Format format_from_extension(const std::filesystem::path& p);

struct DecodeOptions {
  std::uint64_t max_pixel_bytes = kMaxPixelBytes;
  // When non-zero, a JPEG is decoded at the smallest DCT scale (1/8 to 8/8)
  // whose output still covers fit_within(width, height, fit_box), so a later
  // resize to that box loses nothing. Other formats decode at full size.
  std::uint32_t fit_box = 0;
};

// Why a decode failed, and its text. The kind is what callers decide on; the
// text is what they show or log.
struct DecodeError {
  enum class Kind {
    Io,           // the file could not be opened or read
    TooLarge,     // the source is above kMaxSourceBytes, or its pixels above the cap
    Unsupported,  // a format (or a variant of one) this library does not decode
    Corrupt,      // the decoder refused the bytes
  };
  Kind kind = Kind::Corrupt;
  std::string text;

  const std::string& message() const { return text; }
};

struct Decoded {
  Image image;                // the pixels (possibly DCT-scaled, see fit_box), stored grid
  std::uint32_t width = 0;    // the file's own pixel grid
  std::uint32_t height = 0;
  Format format = Format::Unknown;
  int orientation = 1;        // EXIF (JPEG) or TIFF orientation; 1 when none
};

// Decodes one file. Failures:
//   TooLarge "source too large (N bytes)"   the file is above kMaxSourceBytes
//   Io       "open: <system text>"          it cannot be opened, or is not a regular file
//   Io       "sniff: <system text>"         its first bytes cannot be read
//   any      "decode: <decoder text>"       unrecognised or unsupported (Unsupported), over the
//                                           pixel cap (TooLarge), unreadable midway (Io), or refused
//                                           by the decoder (Corrupt)
std::expected<Decoded, DecodeError> decode_file(const std::filesystem::path& path, const DecodeOptions& opts = {});

// The same for a file already open (and left open), as decode_file does
// after opening; `name` gives only the extension to fall back on.
std::expected<Decoded, DecodeError> decode_open(int fd, const std::filesystem::path& name,
                                                const DecodeOptions& opts = {});

// Decodes bytes already in memory (the format sniffed, else `fallback`).
// Failures are the "source too large" and "decode: " ones of decode_file.
std::expected<Decoded, DecodeError> decode_bytes(std::span<const std::uint8_t> bytes, const DecodeOptions& opts = {},
                                                 Format fallback = Format::Unknown);

}  // namespace halm::imaging
