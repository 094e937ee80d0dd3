#include "agent/tar_gz.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"

namespace halm::agent::bot_bundle {

// ---- gzip

namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 31;  // 15 bits of window, gzip wrapping
constexpr int kMemLevel = 8;
constexpr std::size_t kOutChunk = 256 * 1024;

std::string zlib_text(const z_stream& zs, int rc) {
  return zs.msg ? std::string(zs.msg) : "zlib error " + std::to_string(rc);
}

}  // namespace

struct GzipWriter::State {
  z_stream zs{};
  gz_header header{};  // read by zlib when it writes the header, so it lives as long as the stream
  std::vector<char> chunk = std::vector<char>(kOutChunk);
  std::string out;
  int init_rc = Z_OK;
  bool finished = false;
};

GzipWriter::GzipWriter() : s_(std::make_unique<State>()) {
  s_->init_rc = deflateInit2(&s_->zs, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (s_->init_rc != Z_OK) return;
  s_->header.time = 0;
  s_->header.os = 255;  // unknown: the bundle names no system (zlib would write 3, Unix)
  s_->init_rc = deflateSetHeader(&s_->zs, &s_->header);
}

GzipWriter::~GzipWriter() {
  if (s_ && s_->init_rc == Z_OK) deflateEnd(&s_->zs);
}

namespace {

// Runs deflate over what is in zs.next_in with `flush`, through the fixed
// `chunk`, appending what it gives to `out`.
std::expected<void, std::string> pump(z_stream& zs, std::vector<char>& chunk, std::string& out, int flush) {
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = deflate(&zs, flush);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(zlib_text(zs, rc));
    // Without a flush deflate is done once it leaves room in the output.
    if (zs.avail_out != 0 && flush == Z_NO_FLUSH) return {};
  }
}

}  // namespace

std::expected<void, std::string> GzipWriter::write(std::string_view bytes) {
  if (s_->init_rc != Z_OK) return std::unexpected(zlib_text(s_->zs, s_->init_rc));
  if (s_->finished) return std::unexpected("gzip stream already finished");
  while (!bytes.empty()) {
    // avail_in is 32 bits wide.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    s_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s_->zs.avail_in = static_cast<uInt>(n);
    if (auto r = pump(s_->zs, s_->chunk, s_->out, Z_NO_FLUSH); !r) return r;
    bytes.remove_prefix(n);
  }
  return {};
}

std::expected<std::string, std::string> GzipWriter::finish() {
  if (s_->init_rc != Z_OK) return std::unexpected(zlib_text(s_->zs, s_->init_rc));
  if (s_->finished) return std::unexpected("gzip stream already finished");
  s_->zs.next_in = nullptr;
  s_->zs.avail_in = 0;
  HALM_TRY_VOID(pump(s_->zs, s_->chunk, s_->out, Z_FINISH));
  s_->finished = true;
  return std::move(s_->out);
}

// ---- tar

namespace {

constexpr std::size_t kNameField = 100;
constexpr char kLongLinkName[] = "././@LongLink";
constexpr std::size_t kCopyChunk = 256 * 1024;

// Octal digits right-aligned in all but the last byte of the field, zero-filled
// on the left, the last byte NUL. A value too large for the field is capped.
void put_octal(TarHeader& h, std::size_t at, std::size_t len, std::uint64_t value) {
  const std::size_t digits = len - 1;
  const std::uint64_t cap = digits >= 21 ? UINT64_MAX : (std::uint64_t{1} << (3 * digits)) - 1;
  value = std::min(value, cap);
  for (std::size_t i = 0; i < digits; ++i) {
    h[at + digits - 1 - i] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  h[at + digits] = 0;
}

const std::string kZeros(kTarBlock * 2, '\0');

}  // namespace

TarHeader gnu_header(std::string_view name, const TarMeta& meta, char type) {
  TarHeader h{};
  std::memcpy(h.data(), name.data(), std::min(name.size(), kNameField));
  put_octal(h, 100, 8, meta.mode);
  if (!meta.bare) {
    put_octal(h, 108, 8, 0);
    put_octal(h, 116, 8, 0);
  }
  put_octal(h, 124, 12, meta.size);
  put_octal(h, 136, 12, meta.mtime > 0 ? static_cast<std::uint64_t>(meta.mtime) : 0);
  h[156] = static_cast<unsigned char>(meta.bare ? '\0' : type);
  std::memcpy(h.data() + 257, "ustar ", 6);
  std::memcpy(h.data() + 263, " \0", 2);
  // The checksum counts its own field as eight blanks; written as six octal
  // digits, a NUL and a blank.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  for (int i = 5; i >= 0; --i) {
    h[148 + static_cast<std::size_t>(i)] = static_cast<unsigned char>('0' + (sum & 7));
    sum >>= 3;
  }
  h[154] = 0;
  h[155] = ' ';
  return h;
}

std::expected<void, std::string> TarWriter::pad(std::uint64_t size) {
  const std::size_t rest = static_cast<std::size_t>(size % kTarBlock);
  if (rest == 0) return {};
  return out_.write(std::string_view(kZeros.data(), kTarBlock - rest));
}

std::expected<void, std::string> TarWriter::header(std::string_view name, const TarMeta& meta) {
  if (name.size() > kNameField) {
    // GNU long name: an "L" entry whose data is the name and a NUL, then the
    // real header with the name cut to its field (at a character boundary).
    const std::string data = std::string(name) + '\0';
    const TarMeta long_meta{data.size(), 0, 0644, false};
    const TarHeader lh = gnu_header(kLongLinkName, long_meta, 'L');
    if (auto r = out_.write(std::string_view(reinterpret_cast<const char*>(lh.data()), lh.size())); !r) return r;
    if (auto r = out_.write(data); !r) return r;
    if (auto r = pad(data.size()); !r) return r;
    name = text::cut_at_boundary(name, kNameField);
  }
  const TarHeader h = gnu_header(name, meta, '0');
  return out_.write(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

std::expected<void, std::string> TarWriter::append_data(std::string_view name, std::string_view data,
                                                        const TarMeta& meta) {
  if (auto r = header(name, meta); !r) return r;
  if (auto r = out_.write(data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(meta.size, data.size()))));
      !r)
    return r;
  if (data.size() < meta.size) {
    std::uint64_t missing = meta.size - data.size();
    while (missing > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(missing, kZeros.size()));
      if (auto r = out_.write(std::string_view(kZeros.data(), n)); !r) return r;
      missing -= n;
    }
  }
  return pad(meta.size);
}

std::expected<void, std::string> TarWriter::append_fd(std::string_view name, int fd, const TarMeta& meta) {
  if (auto r = header(name, meta); !r) return r;
  std::vector<char> buf(kCopyChunk);
  std::uint64_t left = meta.size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_io::os_error_text(errno));
    }
    if (n == 0) {  // the file shrank: the header's size still holds
      std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want), '\0');
      if (auto r = out_.write(std::string_view(buf.data(), want)); !r) return r;
      left -= want;
      continue;
    }
    if (auto r = out_.write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return r;
    left -= static_cast<std::uint64_t>(n);
  }
  return pad(meta.size);
}

std::expected<void, std::string> TarWriter::finish() { return out_.write(kZeros); }

}  // namespace halm::agent::bot_bundle
