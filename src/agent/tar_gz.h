// The writing side of bot bundles: one gzip member built in memory, holding a
// tar archive in the GNU header form.
//
//   agent::bot_bundle::GzipWriter gz;                       // level 6, mtime 0, OS 255
//   agent::bot_bundle::TarWriter tar(gz);
//   tar.append_data("bot.json", text, TarMeta::bare(text.size()));
//   tar.append_fd("corpus/a.md", fd, {size, mtime, 0644});
//   tar.finish();
//   auto bytes = gz.finish();
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halm::agent::bot_bundle {

// deflate at level 6 into a growing buffer, wrapped as gzip (RFC 1952) with a
// header of modification time 0, no name, comment or extra field, and
// operating system 255.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  std::expected<void, std::string> write(std::string_view bytes);
  // Ends the member (remaining data, CRC-32 and length) and hands over the bytes.
  std::expected<std::string, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One entry's header fields.
struct TarMeta {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the Unix epoch; earlier times are written as 0
  std::uint32_t mode = 0644;
  // The bare form of a header made from nothing: owner and group fields left
  // NUL-filled and the type byte NUL (an old-style regular file).
  bool bare = false;

  static TarMeta bare_file(std::uint64_t size) { return TarMeta{size, 0, 0644, true}; }
};

inline constexpr std::size_t kTarBlock = 512;
using TarHeader = std::array<unsigned char, kTarBlock>;

// A GNU header block: magic "ustar " and version " \0", octal numeric fields,
// the checksum. `name` must fit the 100-byte name field.
TarHeader gnu_header(std::string_view name, const TarMeta& meta, char type);

// Writes GNU tar entries (regular files only) into a GzipWriter. A name longer
// than 100 bytes is preceded by a GNU long-name ("L") entry. Each entry holds
// exactly the size its header gives, filled with zeros to a block boundary.
class TarWriter {
 public:
  explicit TarWriter(GzipWriter& out) : out_(out) {}

  std::expected<void, std::string> append_data(std::string_view name, std::string_view data, const TarMeta& meta);
  // Streams meta.size bytes from the open file: a file that shrank since its
  // size was read is filled with zeros, one that grew is cut, so the archive
  // keeps its alignment.
  std::expected<void, std::string> append_fd(std::string_view name, int fd, const TarMeta& meta);
  // The two zero blocks that end the archive.
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> header(std::string_view name, const TarMeta& meta);
  std::expected<void, std::string> pad(std::uint64_t size);
  GzipWriter& out_;
};

}  // namespace halm::agent::bot_bundle
