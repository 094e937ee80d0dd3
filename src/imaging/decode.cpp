/*
 * Turns encoded image bytes from a path, an open descriptor or memory into pixels. Each entry
 * point refuses input above kMaxSourceBytes, picks the format from the leading bytes, with the
 * file extension or the caller's fallback as second choice, and wraps the input in a Source for
 * decode_source, which runs the matching decoder. decode_file only opens the path and continues in
 * decode_open, so the descriptor checks serve both. The detail part holds the two sources, each
 * with its own read position, and the size checks and whole-file read that decoders share.
 */
#include "imaging/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/os_io.h"
#include "imaging/codecs.h"

namespace halm::imaging {

namespace detail {

std::ptrdiff_t MemSource::read(void* buf, std::size_t n) noexcept {
  // seek accepts positions past the end, so this test is also what keeps the subtraction below
  // from wrapping.
  if (pos_ >= bytes_.size()) return 0;
  std::size_t k = std::min<std::uint64_t>(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return static_cast<std::ptrdiff_t>(k);
}

bool MemSource::seek(std::uint64_t pos) noexcept {
  pos_ = pos;
  return true;
}

std::ptrdiff_t FdSource::read(void* buf, std::size_t n) noexcept {
  for (;;) {
    // pread works from pos_ and leaves the descriptor's own offset alone, so the caller's position
    // in the file does not move.
    ssize_t k = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
    // A signal interrupted the call before any data arrived; the same read is repeated.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    pos_ += static_cast<std::uint64_t>(k);
    return k;
  }
}

bool FdSource::seek(std::uint64_t pos) noexcept {
  // A larger value would turn negative in the cast to off_t that read makes.
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) return false;
  pos_ = pos;
  return true;
}

std::expected<std::vector<std::uint8_t>, DecodeError> read_all(Source& src) {
  std::uint64_t n = src.size();
  // Checked before the buffer is allocated, so an oversized source costs no memory.
  if (n > kMaxSourceBytes) return fail(DecodeError::Kind::TooLarge, "source too large (" + std::to_string(n) + " bytes)");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  if (!src.seek(0)) return fail(DecodeError::Kind::Io, "seek failed");
  std::size_t got = 0;
  while (got < out.size()) {
    auto k = src.read(out.data() + got, out.size() - got);
    // The text relies on errno still being as the failed read left it. Only FdSource can get here,
    // since MemSource::read never returns -1.
    if (k < 0) return fail(DecodeError::Kind::Io, os_io::os_error_text(errno));
    if (k == 0) break;  // the file shrank while we read it
    got += static_cast<std::size_t>(k);
  }
  // The result can be shorter than size() promised, so decoders must check offsets against the
  // vector they receive.
  out.resize(got);
  return out;
}

std::optional<DecodeError> check_pixel_cap(std::uint64_t width, std::uint64_t height, const DecodeOptions& opts) {
  if (width == 0 || height == 0)
    return DecodeError{DecodeError::Kind::Corrupt,
                       "image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")"};
  // Both sides fit in 32 bits, so the product cannot overflow 64.
  if (width > UINT32_MAX || height > UINT32_MAX || width * height * 4 > opts.max_pixel_bytes)
    return DecodeError{DecodeError::Kind::TooLarge, "image too large: " + std::to_string(width) + "x" +
                                                        std::to_string(height) + " pixels need more than " +
                                                        std::to_string(opts.max_pixel_bytes) + " bytes"};
  // The limit counts four bytes per pixel even if the decoder ends up with three channels:
  // 1000x1000 counts as 4000000 bytes.
  return std::nullopt;
}

}  // namespace detail

std::string_view format_name(Format f) {
  switch (f) {
    case Format::Jpeg: return "JPEG";
    case Format::Png: return "PNG";
    case Format::Gif: return "GIF";
    case Format::Bmp: return "BMP";
    case Format::Tiff: return "TIFF";
    case Format::WebP: return "WebP";
    case Format::Heif: return "HEIF";
    case Format::Unknown: break;
  }
  return "unknown";
}

Format sniff(std::span<const std::uint8_t> h) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    // The length is tested first, so a short or empty header simply matches nothing.
    return h.size() >= at + magic.size() && std::memcmp(h.data() + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("\xFF\xD8\xFF"sv)) return Format::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return Format::Png;
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return Format::Gif;
  // Bytes 4 to 7 hold the RIFF chunk size and differ from file to file, so they are skipped.
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return Format::WebP;
  // The sv suffix keeps the NUL bytes as part of the patterns. II and MM are the two byte orders,
  // and the "+" forms are BigTIFF.
  if (starts("II*\0"sv) || starts("MM\0*"sv) || starts("II+\0"sv) || starts("MM\0+"sv)) return Format::Tiff;
  if (starts("BM"sv)) return Format::Bmp;
  // The first four bytes are the box length, then comes "ftyp" and at offset 8 the major brand,
  // the only brand compared here.
  if (starts("ftyp"sv, 4)) {
    for (auto brand : {"heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "heim"sv, "heis"sv, "hevm"sv, "hevs"sv, "mif1"sv, "msf1"sv})
      if (starts(brand, 8)) return Format::Heif;
  }
  return Format::Unknown;
}

Format format_from_extension(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  if (ext.empty()) return Format::Unknown;
  // extension() includes the dot.
  ext.erase(0, 1);
  // Folds ASCII letters only, independent of the locale: ".JPG" ends up as "jpg".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  if (ext == "png") return Format::Png;
  if (ext == "gif") return Format::Gif;
  if (ext == "bmp") return Format::Bmp;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "webp") return Format::WebP;
  if (ext == "heic" || ext == "heif") return Format::Heif;
  return Format::Unknown;
}

namespace {

std::unexpected<DecodeError> too_large(std::uint64_t bytes) {
  return detail::fail(DecodeError::Kind::TooLarge, "source too large (" + std::to_string(bytes) + " bytes)");
}

std::expected<Decoded, DecodeError> decode_source(detail::Source& src, Format f, const DecodeOptions& opts) {
  // Starts out as an empty success, so each case has to assign it or return.
  detail::DecodeResult r;
  switch (f) {
    case Format::Jpeg: r = detail::decode_jpeg(src, opts); break;
    case Format::Png: r = detail::decode_png(src, opts); break;
    case Format::Gif: r = detail::decode_gif(src, opts); break;
    case Format::Bmp: r = detail::decode_bmp(src, opts); break;
    case Format::Tiff: r = detail::decode_tiff(src, opts); break;
    case Format::WebP: r = detail::decode_webp(src, opts); break;
    case Format::Heif: return detail::unsupported("decode: HEIF images are not supported");
    case Format::Unknown: return detail::unsupported("decode: unrecognised image format");
  }
  // The prefix is added here once for all decoders; the two refusals above return directly and
  // therefore carry it themselves.
  if (!r) return detail::fail(r.error().kind, "decode: " + r.error().text);
  // The format is filled in here, so decoders need not set it.
  r->format = f;
  return r;
}

// Owns a descriptor and closes it on every way out. Copying is deleted because two owners would
// close the same number twice; a negative value from a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<Decoded, DecodeError> decode_file(const std::filesystem::path& path, const DecodeOptions& opts) {
  struct stat st {};
  // An early refusal that saves the open. If stat fails nothing is reported yet, since open gives
  // the error. decode_open tests the size again because the path may name another file by then.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxSourceBytes)
    return too_large(static_cast<std::uint64_t>(st.st_size));
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return detail::fail(DecodeError::Kind::Io, "open: " + os_io::os_error_text(errno));
  // fd stays in scope until decoding is done; decode_open does not close it. The path goes along
  // only for its extension.
  return decode_open(fd.get(), path, opts);
}

// The descriptor stays the caller's to close. name is never opened here.
std::expected<Decoded, DecodeError> decode_open(int fd, const std::filesystem::path& name, const DecodeOptions& opts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return detail::fail(DecodeError::Kind::Io, "open: " + os_io::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return detail::fail(DecodeError::Kind::Io, "open: not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSourceBytes)
    return too_large(static_cast<std::uint64_t>(st.st_size));
  // Regular files never block; reads go back to the ordinary blocking form.
  int fl = ::fcntl(fd, F_GETFL);
  // Status flags belong to the open file description, so the caller's descriptor and its
  // duplicates see this change too.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  std::uint8_t head[32];
  std::size_t got = 0;
  // Collects up to 32 bytes across short reads; a smaller file ends the loop with got below 32,
  // and sniff sees only that many.
  while (got < sizeof head) {
    ssize_t k = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return detail::fail(DecodeError::Kind::Io, "sniff: " + os_io::os_error_text(errno));
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  Format f = sniff(std::span<const std::uint8_t>(head, got));
  // The content wins over the name: a PNG called "a.jpg" is decoded as PNG, and the extension
  // counts only when no signature matches.
  if (f == Format::Unknown) f = format_from_extension(name);
  detail::FdSource src(fd, static_cast<std::uint64_t>(st.st_size));
  return decode_source(src, f, opts);
}

std::expected<Decoded, DecodeError> decode_bytes(std::span<const std::uint8_t> bytes, const DecodeOptions& opts,
                                                 Format fallback) {
  if (bytes.size() > kMaxSourceBytes)
    return too_large(bytes.size());
  // first() must not be asked for more than the span holds, hence the minimum.
  Format f = sniff(bytes.first(std::min<std::size_t>(bytes.size(), 32)));
  if (f == Format::Unknown) f = fallback;
  // The source only refers to the caller's bytes, which must stay valid until the call returns.
  detail::MemSource src(bytes);
  return decode_source(src, f, opts);
}

}  // namespace halm::imaging
