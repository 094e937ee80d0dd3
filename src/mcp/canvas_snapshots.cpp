/*
 * Stores canvas page snapshots as files named after their page id and installs the canvas server
 * script, with both folders under the app data root. Snapshot reads, writes and deletions go
 * through snapshot_path, which checks the id before it becomes part of a file name and then
 * creates the folder if needed. Listing applies the same id check in reverse, to the names it
 * finds on disk. No state is kept between calls: each one resolves its folder again from the given
 * environment, and a missing app data root becomes an error string.
 */
#include "mcp/canvas_snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"
#include "mcp/canvas_script_text.h"
#include "mcp/script_files.h"

namespace halm::mcp::canvas_snapshots {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoHome = "no HOME dir";

bool id_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string display(const fs::path& p) { return text::lossy_utf8(p.string()); }

// Whole milliseconds, with the rest of the nanoseconds cut off: 12 s and 345678901 ns give 12000 +
// 345 = 12345. The sign is tested first because a negative second count would wrap to a huge
// unsigned value.
std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace

std::string_view server_script() { return mcp::scripts::kCanvasServerScript; }

// With no dot or slash among the accepted characters, an id cannot name a parent or a subfolder
// once it is joined to the snapshot folder. Loosening the set would break that for read, write and
// remove alike.
std::expected<void, std::string> check_page_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("empty page id"));
  if (id.size() > 128) return std::unexpected(std::string("page id too long"));
  for (std::size_t i = 0; i < id.size();) {
    if (id_char_ok(id[i])) {
      ++i;
      continue;
    }
    // The rejected character is decoded whole, so a multi-byte letter appears in the message as
    // itself and not as its first byte.
    const char32_t c = text::decode_char(id, i);
    std::string shown;
    text::append_utf8(shown, c);
    return std::unexpected("invalid char in page id: " + shown);
  }
  return {};
}

std::optional<fs::path> snapshots_dir(const Env& env) {
  const auto root = platform_dirs::app_data_root(env);
  if (!root) return std::nullopt;
  const fs::path dir = *root / "canvas-snapshots";
  platform_dirs::create_private_dirs(dir);
  // Snapshots hold the user's mail and documents: the folder is the owner's alone.
  mcp::scripts::keep_private(dir);
  return dir;
}

std::optional<fs::path> server_dir(const Env& env) {
  const auto root = platform_dirs::app_data_root(env);
  if (!root) return std::nullopt;
  const fs::path dir = *root / "mcp-servers/canvas";
  platform_dirs::create_private_dirs(dir);
  return dir;
}

std::expected<fs::path, std::string> snapshot_path(std::string_view page_id, const Env& env) {
  HALM_TRY_VOID(check_page_id(page_id));
  const auto dir = snapshots_dir(env);
  if (!dir) return std::unexpected(std::string(kNoHome));
  return *dir / (std::string(page_id) + ".json");
}

std::expected<std::vector<CanvasSnapshotInfo>, std::string> list(const Env& env) {
  const auto dir = snapshots_dir(env);
  if (!dir) return std::unexpected(std::string(kNoHome));
  std::vector<CanvasSnapshotInfo> out;
  DIR* d = ::opendir(dir->c_str());
  // A folder that cannot be opened counts as having no snapshots, not as an error.
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    const auto dot = name.rfind('.');
    // The name's stem and extension, as a path splits them: a leading dot
    // alone is no extension.
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view stem = name.substr(0, dot), ext = name.substr(dot + 1);
    // For "a.b.json" the stem is "a.b", which fails the id check, so the entry is skipped. What
    // remains can be passed back to read or remove as a page id.
    if (ext != "json" || !text::validate_utf8(stem) || !check_page_id(stem)) continue;
    struct stat st {};
    // The lookup is relative to the open directory and does not follow links, so a symbolic link
    // reports its own size and time.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({std::string(stem), static_cast<std::uint64_t>(st.st_size), mtime_ms(st)});
  }
  ::closedir(d);
  // Newest first; entries with the same millisecond keep the order in which the directory returned
  // them.
  std::stable_sort(out.begin(), out.end(),
                   [](const CanvasSnapshotInfo& a, const CanvasSnapshotInfo& b) { return a.mtime > b.mtime; });
  return out;
}

std::string list_json(const std::vector<CanvasSnapshotInfo>& items) {
  return wire::json_array_of(items, [](wire::ObjectWriter& o, const CanvasSnapshotInfo& i) {
    o.field("page_id", i.page_id).field("size", i.size).field("mtime", i.mtime);
  });
}

std::expected<std::string, std::string> read(std::string_view page_id, const Env& env) {
  const fs::path path = HALM_TRY(snapshot_path(page_id, env));
  struct stat st {};
  // A page with no snapshot yet reads as empty text and succeeds. An error is returned only for a
  // bad id, a missing root or a file that is there but cannot be read.
  if (::stat(path.c_str(), &st) != 0) return std::string();
  auto text = os_io::read_file_text(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", display(path), text.error()));
  return std::move(*text);
}

std::expected<void, std::string> write(std::string_view page_id, std::string_view json, const Env& env) {
  const fs::path path = HALM_TRY(snapshot_path(page_id, env));
  // Parsing is only a test: the caller's text is written as it came, with its own spacing and key
  // order.
  if (!wire::parse(json)) return std::unexpected(std::string("snapshot json failed to parse"));
  if (auto r = atomic_write(path, json, WriteOptions{.secret = true}); !r)
    return std::unexpected(fmt::format("write {}: {}", display(path), os_io::os_error_text(r.error())));
  return {};
}

std::expected<void, std::string> remove(std::string_view page_id, const Env& env) {
  const fs::path path = HALM_TRY(snapshot_path(page_id, env));
  struct stat st {};
  // Deleting a snapshot that is not there succeeds, so the call can be repeated.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(fmt::format("rm {}: {}", display(path), os_io::os_error_text(errno)));
  return {};
}

// An empty optional means the script is not installed yet, while the error case means there is no
// root. Asking still creates the folder, through server_dir.
std::expected<std::optional<std::string>, std::string> server_path(const Env& env) {
  const auto dir = server_dir(env);
  if (!dir) return std::unexpected(std::string(kNoHome));
  const fs::path path = *dir / "index.ts";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  return std::optional<std::string>(display(path));
}

std::expected<std::string, std::string> install_server(const Env& env) {
  const auto dir = server_dir(env);
  if (!dir) return std::unexpected(std::string(kNoHome));
  const fs::path path = *dir / "index.ts";
  // write_script reports failure as an error number, with 0 for success.
  if (const int err = mcp::scripts::write_script(path, server_script()); err != 0)
    return std::unexpected(fmt::format("write {}: {}", display(path), os_io::os_error_text(err)));
  return display(path);
}

}  // namespace halm::mcp::canvas_snapshots
