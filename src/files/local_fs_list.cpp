#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/held_dir.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

namespace {

// The kind has two values: whatever is not a directory counts as "file", a device or a socket
// included. A directory's size is given as 0, not the st_size of its own table.
LocalFsStat stat_record(const struct stat& st) {
  LocalFsStat s;
  bool dir = S_ISDIR(st.st_mode);
  s.kind = dir ? "dir" : "file";
  s.size = dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  s.mtime = unix_ms(st.st_mtim);
  return s;
}

}  // namespace

// Takes over the descriptor: `owned` closes it on success and on failure alike, so a caller has to
// give it up with release() and must not close it again.
std::expected<std::string, std::string> read_open_file(int fd) {
  held_dir::Fd owned(fd);
  auto out = os_io::read_fd(fd);
  if (!out) return std::unexpected(errno_text(out.error()));
  return std::move(*out);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& p) {
  // A named pipe or a device would park the reading thread: regular files only.
  auto fd = held_dir::open_regular(p);
  if (!fd) return std::unexpected(fd.error().message());
  return read_open_file(fd->release());
}

// `shown` is the name put into error messages, so a caller decides how the path appears. Bytes
// that are not valid UTF-8 are an error here, not repaired.
std::expected<std::string, std::string> read_whole_text(const fs::path& p, std::string_view shown) {
  auto bytes = read_whole_file(p);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", shown, bytes.error()));
  if (!text::validate_utf8(*bytes)) return std::unexpected(fmt::format("read {}: {}", shown, os_io::kNotUtf8));
  return bytes;
}

namespace {

// Shared by the single-entry and the list serializer, which keeps the fields of both the same.
void write_fs_entry(wire::ObjectWriter& w, const LocalFsEntry& e) {
  w.field("name", e.name).field("uri", e.uri).field("kind", e.kind).field("size", e.size).field("mtime", e.mtime);
}

}  // namespace

std::string serialize_fs_entry(const LocalFsEntry& e) {
  return wire::json_object([&](wire::ObjectWriter& w) { write_fs_entry(w, e); });
}

std::string serialize_fs_entries(const std::vector<LocalFsEntry>& v) { return wire::json_array_of(v, write_fs_entry); }

std::string serialize_fs_stat(const LocalFsStat& s) {
  return wire::json_object(
      [&](wire::ObjectWriter& w) { w.field("kind", s.kind).field("size", s.size).field("mtime", s.mtime); });
}

// An unreadable start folder is an error for a flat listing but an empty result for a recursive
// one. `limit` caps the entries returned, and a limit of 0 gives an empty list.
std::expected<std::vector<LocalFsEntry>, std::string> local_fs_list_dir(std::string_view uri,
                                                                       const std::vector<std::string>& roots,
                                                                       bool recursive, std::uint32_t limit,
                                                                       const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  auto at = HALM_TRY(place_in_scope(path, roots, env));
  auto dir = open_placed(at, O_PATH | O_DIRECTORY);
  std::vector<LocalFsEntry> out;
  // The walk passes over what it cannot list, the start included.
  if (!dir && recursive) return out;
  if (!dir) return std::unexpected(fmt::format("read_dir {}: {}", path.native(), errno_text(dir.error())));
  // Links do not count towards the limit, as `take` drops them before adding. With limit 2 and the
  // entries a, a link, b, c, the flat loop adds a, passes the link, adds b and stops at c.
  auto full = [&] { return out.size() >= limit; };
  // Links are neither listed nor followed; answers whether a folder was listed.
  // The folder read's own status of each entry is the entry's (not a link, so
  // the same as following its name).
  auto take = [&](const fs::path& child, const detail::DirEnt& e, int) {
    if (e.is_link) return false;
    out.push_back(LocalFsEntry{text::lossy_utf8(e.name), path_to_file_uri(child), e.is_dir ? "dir" : "file",
                               e.is_dir ? 0 : e.size, unix_ms(e.mtime)});
    return e.is_dir;
  };
  if (!recursive) {
    auto ents = detail::read_dir_at(dir->get());
    if (!ents) return std::unexpected(fmt::format("read_dir {}: {}", path.native(), ents.error()));
    for (const auto& e : *ents) {
      if (full()) break;
      take(path / e.name, e, dir->get());
    }
    return out;
  }
  detail::walk_folders(std::move(*dir), path, full, take);
  return out;
}

std::expected<LocalFsStat, std::string> local_fs_stat(std::string_view uri, const std::vector<std::string>& roots,
                                                      const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  auto at = HALM_TRY(place_in_scope(path, roots, env));
  // O_PATH needs no read permission on the target itself, so a file the process may not read can
  // still report its size and time.
  auto fd = open_placed(at, O_PATH);
  struct stat st {};
  if (!fd) return std::unexpected(fmt::format("stat {}: {}", path.native(), errno_text(fd.error())));
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(fmt::format("stat {}: {}", path.native(), errno_text(errno)));
  // Only a link leading nowhere is opened as itself: it has no status to give.
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("stat {}: {}", path.native(), errno_text(ENOENT)));
  return stat_record(st);
}

std::expected<std::string, std::string> local_fs_read_file(std::string_view uri,
                                                           const std::vector<std::string>& roots,
                                                           const std::optional<std::string>& encoding,
                                                           const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  // Reading also admits files the user picked outside the roots, which listing and stat do not ask
  // for.
  auto at = HALM_TRY(place_in_scope(path, roots, env, PickedFiles::granted));
  auto fd = held_dir::open_regular_beneath(at.base.fd.get(), at.names);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", path.native(), fd.error().message()));
  auto bytes = read_open_file(fd->release());
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.native(), bytes.error()));
  // Base64 is chosen by that exact spelling. A missing encoding or another value means text, which
  // must then be valid UTF-8, so binary content has to be asked for as base64.
  if (!encoding || *encoding != "base64") {
    if (!text::validate_utf8(*bytes)) return std::unexpected(fmt::format("read {}: {}", path.native(), os_io::kNotUtf8));
    return bytes;
  }
  return base64::encode(*bytes);
}

}  // namespace halm::files
