/*
 * Searches the text files of a folder tree without regard to case, and computes SHA-256 hashes of
 * files in scope. A search lowers the query once with lower_full, then walks the tree and compares
 * each line of a qualifying file lowered the same way, until the hit limit is reached. Files it
 * cannot use are passed over without an error, while hashing reports the reason for a failure.
 * Both start by parsing the URI and placing it in scope, and open files relative to a held folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/hash.h"
#include "common/held_dir.h"
#include "common/text.h"
#include "common/try.h"
#include "common/json_writer.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

namespace {

// Counted in bytes from the start of a file. A NUL in this window marks the file as binary, while
// one further in does not.
constexpr std::size_t kBinaryWindow = 8192;
// Also in bytes, not characters. The ellipsis is added on top of it.
constexpr std::size_t kSnippetMax = 200;
constexpr std::size_t kHashChunk = 65536;

// Reads a candidate file of the search whole. Only regular files qualify: a
// named pipe or a device in the tree would otherwise stall the walk.
std::optional<std::string> read_candidate(int dir_fd, const std::string& name) {
  // Opened by name within the folder being walked, so no path is looked up again. Failure to open
  // or read answers nullopt, and the search goes on with the next file.
  auto fd = held_dir::open_regular(dir_fd, name);
  if (!fd) return std::nullopt;
  auto out = read_open_file(fd->release());
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

// Converts to UTF-16, lowers, and converts back, calling ICU twice per step: once with no buffer
// to learn the length, then to fill one of that size. If a step fails, the input comes back
// unchanged, so callers get no error to handle.
std::string lower_full(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len16, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
  // Overflow is the expected answer to a call with zero capacity, yet U_FAILURE counts it as a
  // failure, so it has to be let through by name.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(utf8);
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  // ICU functions return at once when handed an error code that already holds a failure. Without
  // this reset, the overflow from the measuring call would turn the filling call into a no-op.
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &len16, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(utf8);
  // The root locale: language-neutral full mapping, final sigma included.
  err = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(nullptr, 0, src.data(), len16, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(utf8);
  std::vector<UChar> lower(static_cast<std::size_t>(lower_len) + 1);
  err = U_ZERO_ERROR;
  u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &err);
  if (U_FAILURE(err)) return std::string(utf8);
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  // The length is measured afresh because lowering can change it: "Ⱥ" takes two bytes in UTF-8,
  // its lower-case form three.
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(utf8);
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  // The buffer has no room for a terminator. ICU reports that as a warning, which U_FAILURE does
  // not count, and std::string brings its own.
  u_strToUTF8(out.data(), len8, &len8, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) return std::string(utf8);
  return out;
}

std::string search_snippet(std::string_view line) {
  // A line of exactly 200 bytes is returned whole, while one of 201 is cut and marked. The cut
  // goes through cut_at_boundary so that a multi-byte character is not split.
  if (line.size() <= kSnippetMax) return std::string(line);
  std::string out(text::cut_at_boundary(line, kSnippetMax));
  out += "…";
  return out;
}

std::string serialize_search_hits(const std::vector<LocalFsSearchHit>& hits) {
  return wire::json_array_of(hits, [](wire::ObjectWriter& o, const LocalFsSearchHit& h) {
    o.field("uri", h.uri).field("snippet", h.snippet).field("line_number", h.line_number);
  });
}

std::expected<std::vector<LocalFsSearchHit>, std::string> local_fs_search(std::string_view uri,
                                                                         const std::vector<std::string>& roots,
                                                                         std::string_view query,
                                                                         std::uint32_t limit, const FsEnv& env) {
  fs::path start = HALM_TRY(file_uri_to_path(uri, env));
  auto at = HALM_TRY(place_in_scope(start, roots, env));
  std::vector<LocalFsSearchHit> hits;
  // Lowered by the same function as the lines, so both sides of the comparison are folded alike.
  // An empty needle would be found in every line, hence the early return.
  const std::string needle = lower_full(query);
  if (needle.empty()) return hits;
  // Only a folder is searched; anything else has no hits.
  auto dir = open_placed(at, O_PATH | O_DIRECTORY);
  if (!dir) return hits;

  auto examine = [&](const fs::path& file, int dir_fd, const std::string& name, std::uint64_t listed_size) {
    // Uses the size from the folder listing, so a large file is ruled out before it is opened.
    if (listed_size > kSearchMaxFileBytes) return;
    auto content = read_candidate(dir_fd, name);
    if (!content) return;
    std::string_view head(content->data(), std::min(content->size(), kBinaryWindow));
    if (head.find('\0') != std::string_view::npos) return;
    if (!text::validate_utf8(*content)) return;
    std::string file_uri;
    std::string_view rest(*content);
    std::uint32_t line_no = 0;
    // Ending on an empty rest means a final newline adds no extra line: "a\nb\n" counts as two.
    // Empty lines in between are still numbered. The limit is tested here as well, since one file
    // can hold more hits than are wanted.
    while (!rest.empty() && hits.size() < limit) {
      std::size_t nl = rest.find('\n');
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      // A "\r" is dropped only as half of a "\r\n" pair. On a last line with no newline it stays
      // part of the text.
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      if (lower_full(line).find(needle) == std::string::npos) continue;
      // Built at the first hit and reused for later ones, so files without a match do not pay for
      // it.
      if (file_uri.empty()) file_uri = path_to_file_uri(file);
      // The snippet shows the line in its original case. A line gives one hit however often it
      // matches, and a match far into a long line may lie beyond the cut.
      hits.push_back({file_uri, search_snippet(line), line_no});
    }
  };

  detail::walk_folders(
      std::move(*dir), start, [&] { return hits.size() >= limit; },
      [&](const fs::path& p, const detail::DirEnt& e, int dir_fd) {
        // Links are never entered, so the walk cannot loop.
        if (e.is_link) return false;
        // True sends the walk into the folder. Files are examined on the spot and answer false.
        if (e.is_dir) return true;
        examine(p, dir_fd, e.name, e.size);
        return false;
      });
  return hits;
}

namespace {

// SHA-256 of one file in scope, reading at most `max_bytes` (a file found
// larger is refused rather than read on).
std::expected<std::string, std::string> hash_in_scope(std::string_view uri, const std::vector<std::string>& roots,
                                                      const FsEnv& env, std::uint64_t max_bytes) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  auto at = HALM_TRY(place_in_scope(path, roots, env));
  // Never waits on a named pipe or a device: regular files only.
  auto opened = held_dir::open_regular_beneath(at.base.fd.get(), at.names);
  if (!opened) {
    // A folder opens and fails at the first read; so does anything that is no file.
    const bool opens = opened.error() == std::errc::is_a_directory ||
                       opened.error() == held_dir::make_error_code(held_dir::HeldError::not_regular);
    return std::unexpected(fmt::format("{} {}: {}", opens ? "read" : "open", path.native(), opened.error().message()));
  }
  const int fd = opened->get();
  hash::Sha256 state;
  std::vector<char> buf(kHashChunk);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("read {}: {}", path.native(), errno_text(errno)));
    }
    if (n == 0) break;
    // Counted before the test, so a file of exactly `max_bytes` passes. With a limit of 100000,
    // reads of 65536 and 34464 bytes are accepted, and one byte more fails the file.
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes)
      return std::unexpected(fmt::format("read {}: larger than {} bytes hashed per file", path.native(), max_bytes));
    state.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  auto digest = state.finish();
  return hash::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::expected<std::string, std::string> local_fs_hash_file(std::string_view uri,
                                                           const std::vector<std::string>& roots,
                                                           const FsEnv& env) {
  // The largest 64-bit value serves as no limit in practice, unlike the per-file cap of the batch
  // call.
  return hash_in_scope(uri, roots, env, std::numeric_limits<std::uint64_t>::max());
}

// Too many URIs refuse the whole call before a file is opened. After that, a failure belongs to
// its own entry: the result has one entry per URI in the order given, repeats included.
std::expected<std::vector<LocalFsFileHash>, std::string> local_fs_hash_files(const std::vector<std::string>& uris,
                                                                            const std::vector<std::string>& roots,
                                                                            const FsEnv& env) {
  if (uris.size() > kHashFilesMaxCount)
    return std::unexpected(fmt::format("at most {} files are hashed per call, {} given", kHashFilesMaxCount, uris.size()));
  std::vector<LocalFsFileHash> out;
  out.reserve(uris.size());
  for (const auto& u : uris) {
    auto h = hash_in_scope(u, roots, env, kHashFilesMaxBytes);
    // One of the two texts is left empty, and an empty error is what serialize_file_hashes takes
    // as success.
    out.push_back(h ? LocalFsFileHash{u, std::move(*h), ""} : LocalFsFileHash{u, "", std::move(h.error())});
  }
  return out;
}

std::string serialize_file_hashes(const std::vector<LocalFsFileHash>& hashes) {
  return wire::json_array_of(hashes, [](wire::ObjectWriter& o, const LocalFsFileHash& h) {
    o.field("uri", h.uri);
    if (h.error.empty()) o.field("sha256", h.sha256);
    else o.field("error", h.error);
  });
}

}  // namespace halm::files
