/*
 * Inflates a gzip byte string held in memory and walks the tar archive inside it, entry by entry.
 * Control is inverted: next() and read() ask libarchive, which calls State::feed whenever it needs
 * more tar bytes, and feed inflates one chunk. All of them share one State on the heap, whose
 * address libarchive keeps as callback data, so it must not move. A failure met while opening is
 * stored and comes out of the first next(). Read() takes its data from the entry that next() last
 * returned.
 */
#include "agent/bundle_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace halm::agent::bot_bundle {

namespace {

// For zlib, 15 asks for the largest window and adding 16 accepts a gzip wrapper only, not a bare
// zlib one.
constexpr int kGzipOnlyWindowBits = 31;
constexpr std::size_t kInflateChunk = 64 * 1024;
constexpr const char* kBadHeader = "invalid gzip header";

}  // namespace

struct BundleReader::State {
  std::string_view gz;
  z_stream zs{};
  // Set only once inflateInit2 has succeeded, so the destructor never ends a stream that was not
  // set up.
  bool zs_ready = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(kInflateChunk);
  std::uint64_t cap = 0;
  std::uint64_t total = 0;
  bool over = false;
  bool ended = false;
  bool started = false;
  std::optional<std::string> open_error;
  archive* ar = nullptr;

  // The archive is freed first, while the State it holds as callback data is still whole.
  ~State() {
    if (ar) archive_read_free(ar);
    if (zs_ready) inflateEnd(&zs);
  }

  // libarchive's read callback: the next stretch of inflated bytes.
  static la_ssize_t feed(archive* a, void* self, const void** buffer) {
    auto& s = *static_cast<State*>(self);
    // Zero tells libarchive that the data has ended. Bytes after the first gzip member are
    // therefore not read.
    if (s.ended) return 0;
    if (!s.started) {
      s.started = true;
      // Anything but a gzip member (a plain tar, say) is refused on its first bytes.
      if (s.gz.size() < 2 || static_cast<unsigned char>(s.gz[0]) != 0x1f ||
          static_cast<unsigned char>(s.gz[1]) != 0x8b) {
        archive_set_error(a, EINVAL, "%s", kBadHeader);
        return ARCHIVE_FATAL;
      }
    }
    if (s.over) {
      archive_set_error(a, EFBIG, "inflated bundle exceeds its limit");
      return ARCHIVE_FATAL;
    }
    s.zs.next_out = s.out.data();
    s.zs.avail_out = static_cast<uInt>(s.out.size());
    // Repeats until at least one byte comes out, since returning 0 early would look like the end
    // of the archive.
    while (s.zs.avail_out == s.out.size()) {
      const int rc = inflate(&s.zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        s.ended = true;
        break;
      }
      // No input left and no end marker seen means the stream was cut off. Output from before the
      // cut has already been handed on by an earlier call.
      if (rc == Z_BUF_ERROR && s.zs.avail_in == 0) {
        archive_set_error(a, EIO, "unexpected end of gzip stream");
        return ARCHIVE_FATAL;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        archive_set_error(a, EIO, "%s", s.zs.msg ? s.zs.msg : "corrupt gzip stream");
        return ARCHIVE_FATAL;
      }
    }
    const std::size_t produced = s.out.size() - s.zs.avail_out;
    s.total += produced;
    // A total equal to the cap passes. The chunk that crosses it is withheld from libarchive, yet
    // inflated() counts it, so that figure can exceed the cap by up to one chunk.
    if (s.total > s.cap) {
      s.over = true;
      archive_set_error(a, EFBIG, "inflated bundle exceeds its limit");
      return ARCHIVE_FATAL;
    }
    *buffer = s.out.data();
    return static_cast<la_ssize_t>(produced);
  }
};

BundleReader::BundleReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
BundleReader::~BundleReader() = default;

std::expected<std::unique_ptr<BundleReader>, std::string> BundleReader::open(std::string_view gz,
                                                                             std::uint64_t inflate_cap) {
  auto s = std::make_unique<State>();
  s->gz = gz;
  s->cap = inflate_cap;
  if (inflateInit2(&s->zs, kGzipOnlyWindowBits) != Z_OK)
    return std::unexpected(s->zs.msg ? std::string(s->zs.msg) : "inflate init failed");
  s->zs_ready = true;
  // The cast is needed because zlib declares its input pointer non-const by default; inflate only
  // reads through it.
  s->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s->zs.avail_in = static_cast<uInt>(gz.size());  // bundles are capped far below 4 GiB
  s->ar = archive_read_new();
  if (!s->ar) return std::unexpected("out of memory");
  archive_read_support_format_tar(s->ar);
  // Opening already reads the stream's first bytes; what is wrong with them is
  // the first entry's failure, as it is for a reader that reads lazily.
  if (archive_read_open(s->ar, s.get(), nullptr, &State::feed, nullptr) != ARCHIVE_OK) {
    const char* e = archive_error_string(s->ar);
    s->open_error = e ? e : "cannot read the archive";
  }
  return std::unique_ptr<BundleReader>(new BundleReader(std::move(s)));
}

std::expected<std::optional<BundleEntry>, std::string> BundleReader::next() {
  if (s_->open_error) return std::unexpected(*s_->open_error);
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(s_->ar, &e);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  // RETRY (a damaged header the reader could skip) is a failure here too.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    const char* t = archive_error_string(s_->ar);
    return std::unexpected(t ? t : "damaged tar archive");
  }
  BundleEntry out;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: out.type = BundleEntry::Type::Regular; break;
    case AE_IFDIR: out.type = BundleEntry::Type::Directory; break;
    default: out.type = BundleEntry::Type::Other; break;
  }
  out.hard_link = archive_entry_hardlink(e) != nullptr || archive_entry_hardlink_w(e) != nullptr;
  out.sparse = archive_entry_sparse_count(e) > 0;
  // PAX names are kept as UTF-8; plain header names as their raw bytes.
  if (const char* p = archive_entry_pathname_utf8(e)) out.path = std::string(p);
  else if (const char* raw = archive_entry_pathname(e)) out.path = std::string(raw);
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
    out.size = static_cast<std::uint64_t>(archive_entry_size(e));
  return out;
}

std::expected<std::size_t, std::string> BundleReader::read(char* buf, std::size_t n) {
  const la_ssize_t got = archive_read_data(s_->ar, buf, n);
  // All of libarchive's failure codes are negative, warnings included, so a warning while reading
  // data is an error here, unlike in next().
  if (got < 0) {
    const char* t = archive_error_string(s_->ar);
    return std::unexpected(t ? t : "read error");
  }
  return static_cast<std::size_t>(got);
}

bool BundleReader::over_cap() const { return s_->over; }
std::uint64_t BundleReader::inflated() const { return s_->total; }

}  // namespace halm::agent::bot_bundle
