// The reading side of bot bundles: the gzip member inflated in memory (gzip
// only, so any other stream fails on its header) and fed through a callback to
// libarchive's tar reader, which resolves GNU long names and PAX records.
// Only the tar format is enabled, no filters, and nothing is ever written to
// disk by libarchive: the caller writes what it admits.
//
//   auto r = BundleReader::open(gz_bytes, 200'000'000);
//   while (auto e = r->next()) { if (!*e) break; ... r->read(buf, n) ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halm::agent::bot_bundle {

struct BundleEntry {
  enum class Type { Regular, Directory, Other };
  Type type = Type::Other;
  // The entry's name as raw bytes (PAX and GNU long names resolved); none when
  // the reader could give no form of it.
  std::optional<std::string> path;
  std::uint64_t size = 0;  // the header's size, 0 when it cannot be read
  bool hard_link = false;  // carries a link target: no data of its own
  bool sparse = false;     // carries a sparse map
};

class BundleReader {
 public:
  ~BundleReader();
  BundleReader(const BundleReader&) = delete;
  BundleReader& operator=(const BundleReader&) = delete;

  // Starts reading `gz` (which must outlive the reader). At most `inflate_cap`
  // bytes are inflated, skipped entries included; past that every read fails
  // and over_cap() is true.
  static std::expected<std::unique_ptr<BundleReader>, std::string> open(std::string_view gz,
                                                                       std::uint64_t inflate_cap);

  // The next entry; none at the end of the archive. The error is the reader's
  // text ("invalid gzip header", libarchive's own texts).
  std::expected<std::optional<BundleEntry>, std::string> next();
  // Up to `n` bytes of the current entry's data; 0 at its end.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n);

  bool over_cap() const;
  std::uint64_t inflated() const;

 private:
  struct State;
  explicit BundleReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace halm::agent::bot_bundle
