/*
 * Reads, writes, deletes, lists and parks files that sit directly in the application data
 * directory and are addressed by name. The commands that take a name check it first, then resolve
 * it with app_data_path, which also creates the directory, and only then touch the file; listing
 * filters by prefix and suffix instead. Read, delete and park work relative to a held directory
 * descriptor, while write hands the full path to atomic_write. Failures come back as text for the
 * caller, and nothing is remembered between calls.
 */
#include "files/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/held_dir.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/json_writer.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

std::optional<fs::path> app_data_path(std::string_view rel, const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  // Reads and listings pass through here too, so they also create the directory on a first run.
  platform_dirs::create_private_dirs(*data_dir);
  // Joining an empty string would leave a trailing separator on the path. list_secret_files asks
  // for the directory this way.
  if (rel.empty()) return *data_dir;
  return *data_dir / std::string(rel);
}

std::optional<fs::path> app_data_path(std::string_view rel) {
  return app_data_path(rel, platform_dirs::app_data_dir());
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The name has to stay a single segment: a leading "/" would make the join in app_data_path
  // discard data_dir altogether, and a NUL would cut the name short at c_str().
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

bool is_reserved_name(std::string_view name) {
  // The stores, the instance lock and the folders other subsystems own.
  static constexpr std::array<std::string_view, 3> kStoreSuffixes = {".sqlite3", ".sqlite3-wal", ".sqlite3-shm"};
  static constexpr std::array<std::string_view, 15> kOwned = {
      "instance.lock",     "audit",       "intent-journal", "conversations",  "memory",
      "agent-memory",      "agent-context", "blobs",        "bots",           "mcp-render-bridge",
      "mcp-servers",       "canvas-snapshots", "projects",  "webview",        "gc-orphans"};
  // The stores are matched by ending, whatever comes before it: "x.sqlite3-wal" is reserved.
  for (auto s : kStoreSuffixes)
    if (name.ends_with(s)) return true;
  // These match as whole names only, so "audit" is reserved and "audit.json" is not.
  for (auto o : kOwned)
    if (name == o) return true;
  return false;
}

std::string format_park_error(const fs::path& p, std::string_view err) {
  return fmt::format("park {}: {}", hostlog::elide_path(p), err);
}

std::string serialize_secret_files(const std::vector<SecretFileInfo>& v) {
  return wire::json_array_of(
      v, [](wire::ObjectWriter& o, const SecretFileInfo& f) { o.field("name", f.name).field("modified_ms", f.modified_ms); });
}

// The label is written into the space-separated key=value log lines of write_secret_file. Spaces,
// line breaks and "=" are therefore not let through, and a bad value is replaced as a whole, not
// trimmed. A run of 64 characters passes, one of 65 becomes "invalid".
std::string run_label(const std::optional<std::string>& run) {
  if (!run || run->empty()) return "none";
  if (run->size() > 64) return "invalid";
  for (char c : *run) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return "invalid";
  }
  return *run;
}

namespace {

// Call this only after name_ok has failed: it repeats just the plain-name test, and whatever
// passes that is reported as reserved.
std::string refuse(std::string_view cmd, std::string_view name) {
  if (!is_plain_name(name))
    return fmt::format("{} refuses a non-plain name: {}", cmd, text::debug_quote(name));
  return fmt::format("{} refuses a reserved name: {}", cmd, text::debug_quote(name));
}

bool name_ok(std::string_view name) { return is_plain_name(name) && !is_reserved_name(name); }

}  // namespace

std::expected<std::string, std::string> read_secret_file(std::string_view name,
                                                         const std::optional<fs::path>& data_dir) {
  // The check comes before app_data_path, so a refused name does not even create the directory.
  if (!name_ok(name)) return std::unexpected(refuse("read_secret_file", name));
  auto path = app_data_path(name, data_dir);
  if (!path) return std::unexpected(std::string(kNoAppData));
  // Opened by name from the held data folder, never through a link.
  auto dir = held_dir::hold(path->parent_path());
  if (!dir) return std::unexpected(fmt::format("stat {}: {}", hostlog::elide_path(*path), errno_text(dir.error())));
  auto fd = held_dir::open_regular(dir->fd.get(), std::string(name));
  // A missing file reads as empty text, not as an error, so callers cannot tell it from a file of
  // zero bytes.
  if (!fd && fd.error() == std::errc::no_such_file_or_directory) return std::string();
  if (!fd) return std::unexpected(fmt::format("read {}: {}", hostlog::elide_path(*path), fd.error().message()));
  auto bytes = read_open_file(fd->release());
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", hostlog::elide_path(*path), bytes.error()));
  // Bytes that are not UTF-8 are refused, not repaired, so the caller never gets text that differs
  // from the file.
  if (!text::validate_utf8(*bytes))
    return std::unexpected(fmt::format("read {}: {}", hostlog::elide_path(*path), os_io::kNotUtf8));
  return bytes;
}

std::expected<void, std::string> write_secret_file(std::string_view name, std::string_view contents,
                                                   const std::optional<std::string>& run,
                                                   const std::optional<fs::path>& data_dir) {
  if (!name_ok(name)) return std::unexpected(refuse("write_secret_file", name));
  auto path = app_data_path(name, data_dir);
  if (!path) return std::unexpected(std::string(kNoAppData));
  std::string label = run_label(run);
  // A steady clock keeps the logged duration right when the wall clock is changed during the
  // write.
  auto start = std::chrono::steady_clock::now();
  // Logged before the write starts: a FIRED line with no COMPLETED or FAILED after it shows a
  // write that never returned. Only the size of the contents is logged, not the contents.
  hostlog::line(fmt::format("[halm:save] write_secret_file FIRED run={} name={} bytes={}", label, name,
                            contents.size()));
  auto w = atomic_write(*path, contents, WriteOptions{.secret = true});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!w) {
    std::string err = w.error().message();
    hostlog::line(fmt::format("[halm:save] write_secret_file FAILED run={} name={} bytes={} dur_ms={} err={}", label,
                              name, contents.size(), ms, err));
    return std::unexpected(fmt::format("write_secret_file {}: {}", hostlog::elide_path(*path), err));
  }
  hostlog::line(fmt::format("[halm:save] write_secret_file COMPLETED run={} name={} bytes={} dur_ms={}", label, name,
                            contents.size(), ms));
  return {};
}

std::expected<void, std::string> delete_secret_file(std::string_view name, const std::optional<fs::path>& data_dir) {
  if (!name_ok(name)) return std::unexpected(refuse("delete_secret_file", name));
  auto path = app_data_path(name, data_dir);
  if (!path) return std::unexpected(std::string(kNoAppData));
  auto dir = held_dir::hold(path->parent_path());
  // With no folder to hold there is nothing to delete. Deleting an absent file succeeds as well,
  // so the call can be repeated.
  if (!dir) return {};
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link counts as present itself, even when its target is gone, and
  // unlinkat then removes the link and not the target.
  if (::fstatat(dir->fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // unlink, not remove: a folder under the name is not the page's file.
  if (::unlinkat(dir->fd.get(), std::string(name).c_str(), 0) != 0) {
    // errno is saved first because the formatting calls below may change it.
    int err = errno;
    return std::unexpected(fmt::format("remove {}: {}", hostlog::elide_path(*path), errno_text(err)));
  }
  return {};
}

std::expected<std::vector<SecretFileInfo>, std::string> list_secret_files(std::string_view prefix,
                                                                          std::string_view suffix,
                                                                          const std::optional<fs::path>& data_dir) {
  auto dir = app_data_path("", data_dir);
  if (!dir) return std::unexpected(std::string(kNoAppData));
  std::vector<SecretFileInfo> out;
  auto ents = detail::read_dir(*dir);
  // A directory that cannot be read gives an empty list, not an error.
  if (!ents) return out;
  for (const auto& e : *ents) {
    std::string name = text::lossy_utf8(e.name);
    // The length test keeps prefix and suffix from sharing characters: with "ab" and "bc" the name
    // "abc" has 3 characters where 4 are needed, so it is skipped.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    struct stat st {};
    std::uint64_t ms = 0;
    // The raw e.name is used because the lossy form may name no file on disk. When lstat fails the
    // entry is still listed, with time 0.
    if (::lstat((*dir / e.name).c_str(), &st) == 0) ms = unix_ms(st.st_mtim);
    out.push_back({std::move(name), ms});
  }
  return out;
}

// Answers true when the file was moved and false when there was no regular file to move.
std::expected<bool, std::string> park_secret_file(std::string_view name, std::string_view folder,
                                                  const std::optional<fs::path>& data_dir) {
  if (!is_plain_name(name) || !is_plain_name(folder))
    return std::unexpected(fmt::format("park_secret_file refuses a non-plain name/folder: {} → {}",
                                       text::debug_quote(name), text::debug_quote(folder)));
  if (is_reserved_name(name) || is_reserved_name(folder))
    return std::unexpected(fmt::format("park_secret_file refuses a reserved name/folder: {} → {}",
                                       text::debug_quote(name), text::debug_quote(folder)));
  auto source = app_data_path(name, data_dir);
  if (!source) return std::unexpected(std::string(kNoAppData));
  // The file and the folder it goes to are both taken from the held data
  // folder by name: a link under either name is never followed.
  auto dir = held_dir::hold(source->parent_path());
  if (!dir) return false;
  const std::string file(name);
  struct stat st {};
  // This runs before the folder is opened, so a missing file, a link or a directory returns false
  // without leaving a new folder behind.
  if (::fstatat(dir->fd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // This path serves only the error text; the folder itself is reached through the held
  // descriptor.
  auto target = app_data_path(folder, data_dir);
  if (!target) return std::unexpected(std::string(kNoAppData));
  auto into = held_dir::hold_below(*dir, {std::string(folder)}, true, 0700);
  if (!into) return std::unexpected(fmt::format("mkdir {}: {}", hostlog::elide_path(*target), errno_text(into.error())));
  // The file keeps its name in the folder, and a file parked earlier under the same name is
  // replaced, as rename does.
  if (::renameat(dir->fd.get(), file.c_str(), into->fd.get(), file.c_str()) != 0) {
    int err = errno;
    return std::unexpected(format_park_error(*source, errno_text(err)));
  }
  return true;
}

}  // namespace halm::files
