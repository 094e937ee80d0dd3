/*
 * Carries out file commands inside one project folder. Each command first passes the folder
 * through check_project_folder and continues with the root that returns; paths inside it are then
 * handled by the in-project read, write, append and delete calls, or by resolve_in_project for
 * listings. Text reads insist on valid UTF-8, while raw reads and writes pass bytes through. The
 * history log is line based: events are appended one per line and read back from the tail. No
 * state is kept between calls, so the folder is checked anew each time.
 */
#include "projects/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/held_dir.h"
#include "common/os_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/try.h"
#include "projects/io.h"
#include "projects/paths.h"

namespace halm::projects {

namespace {

// The bytes of a file inside the project; failures read "read <shown>: <error>".
std::expected<std::string, std::string> read_bytes(const fs::path& root, std::string_view rel, std::string_view shown) {
  // `rel` selects the file and `shown` only labels the error, which lets callers pass a fixed
  // display name.
  auto bytes = read_in_project(root, rel);
  if (!bytes) return std::unexpected(bytes.error().text("read", shown));
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_text(const fs::path& root, std::string_view rel, std::string_view shown) {
  auto bytes = HALM_TRY(read_bytes(root, rel, shown));
  // Invalid UTF-8 fails the whole read instead of being replaced, so text that is edited and
  // written back cannot lose bytes unnoticed.
  if (!text::validate_utf8(bytes)) return std::unexpected(fmt::format("read {}: {}", shown, os_io::kNotUtf8));
  return bytes;
}

std::expected<void, std::string> write_whole(const fs::path& root, std::string_view rel, std::string_view bytes,
                                             std::string_view shown) {
  auto w = write_in_project(root, rel, bytes);
  if (!w) return std::unexpected(w.error().text("write", shown));
  return {};
}

constexpr std::string_view kHistory = ".halm/history.jsonl";

}  // namespace

std::expected<std::string, std::string> read_file(std::string_view folder, std::string_view rel) {
  auto root = HALM_TRY(check_project_folder(folder));
  return read_text(root, rel, rel);
}

// Skips the UTF-8 check, which makes it the call for images and other binary files.
std::expected<std::string, std::string> read_file_raw(std::string_view folder, std::string_view rel) {
  auto root = HALM_TRY(check_project_folder(folder));
  return read_bytes(root, rel, rel);
}

std::expected<void, std::string> write_file(std::string_view folder, std::string_view rel, std::string_view bytes) {
  auto root = HALM_TRY(check_project_folder(folder));
  return write_whole(root, rel, bytes, rel);
}

std::expected<void, std::string> delete_file(std::string_view folder, std::string_view rel) {
  auto root = HALM_TRY(check_project_folder(folder));
  auto d = delete_in_project(root, rel);
  if (!d) return std::unexpected(d.error().text("delete", rel));
  return {};
}

std::expected<std::vector<std::string>, std::error_code> list_dir_files(int dir_fd) {
  auto fail = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  // Opening "." gives a separate directory stream position, which a dup of dir_fd would share with
  // the caller. It also gives closedir a descriptor of its own to close, so dir_fd stays open and
  // owned by the caller.
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return fail();
  DIR* d = ::fdopendir(own);
  if (!d) {
    // The error is captured before close, which may overwrite errno. fdopendir takes over the
    // descriptor only on success, so here it must be closed by hand.
    const auto e = fail();
    ::close(own);
    return e;
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string name = path_text(fs::path(e->d_name));
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // Flag 0 follows links, so a link to a regular file is listed, while a dangling link, a folder
    // or an entry that has just vanished is skipped. The lookup uses the raw d_name, not the
    // converted text.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(name));
  }
  // Saved before closedir can change it; a nonzero value discards the names gathered so far, so a
  // partial listing is not returned as complete.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  // Byte order puts capitals first: "B.md" comes before "a.md".
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::expected<std::vector<std::string>, std::string> list_dir(std::string_view folder, std::string_view subdir) {
  auto root = HALM_TRY(check_project_folder(folder));
  auto p = HALM_TRY(resolve_in_project(root, subdir));
  // The folder listed is the one held, checked where it really is: one
  // swapped for a link since the check above lists nothing outside.
  auto held = held_dir::hold(p);
  struct stat st {};
  if (!held && ::stat(p.c_str(), &st) != 0) return std::vector<std::string>{};  // a missing folder lists as empty
  // The path exists but could not be held as a folder, so this is an error and not an empty
  // listing.
  if (!held) return std::unexpected(fmt::format("list_dir: {}", os_io::os_error_text(held.error())));
  if (!paths::within(held->real, root))
    return std::unexpected(fmt::format("path escapes the project: {} resolves to {}, outside {}", p.native(),
                                       held->real.native(), root.native()));
  // Lists through the held descriptor and not the path, so the folder checked above is the one
  // that is read.
  auto names = list_dir_files(held->fd.get());
  if (!names) return std::unexpected(fmt::format("list_dir: {}", os_io::os_error_text(names.error())));
  return std::move(*names);
}

std::expected<std::string, std::string> read_source(std::string_view folder) {
  auto root = HALM_TRY(check_project_folder(folder));
  return read_text(root, "source.md", "source.md");
}

std::expected<void, std::string> write_source(std::string_view folder, std::string_view markdown) {
  auto root = HALM_TRY(check_project_folder(folder));
  return write_whole(root, "source.md", markdown, "source.md");
}

std::expected<std::string, std::string> read_template(std::string_view folder) {
  auto root = HALM_TRY(check_project_folder(folder));
  return read_text(root, "template.yaml", "template.yaml");
}

std::expected<void, std::string> history_append(std::string_view folder, std::string_view event_json) {
  auto root = HALM_TRY(check_project_folder(folder));
  std::string line(event_json);
  // The newline ends the record, so the next append starts on its own line. An event that already
  // ends in one does not get a second.
  if (line.empty() || line.back() != '\n') line += '\n';
  auto a = append_in_project(root, kHistory, line);
  if (!a) return std::unexpected(a.error().text("append", "history"));
  return {};
}

std::expected<std::vector<std::string>, std::string> history_read_recent(std::string_view folder,
                                                                         std::uint64_t limit) {
  auto root = HALM_TRY(check_project_folder(folder));
  auto bytes = read_in_project(root, kHistory);
  // No log, or something other than a regular file in its place (a folder, a
  // pipe, a link, which is never followed): no history.
  if (!bytes && bytes.error().refusal.empty() &&
      (bytes.error().missing() || bytes.error().io == std::errc::is_a_directory ||
       bytes.error().io == std::errc::too_many_symbolic_link_levels || bytes.error().io == held_dir::HeldError::not_regular))
    return std::vector<std::string>{};
  if (!bytes) return std::unexpected(bytes.error().text("read", "history"));
  // The check covers the whole log before it is cut, so one bad byte in an old line fails the read
  // even when that line is outside the limit.
  if (!text::validate_utf8(*bytes)) return std::unexpected(fmt::format("read history: {}", os_io::kNotUtf8));
  auto all = split_lines(*bytes);
  // With 120 lines and a limit of 50, `from` is 70 and the last 50 lines are returned; with 30
  // lines it is 0 and all come back. Comparing before subtracting keeps the unsigned difference
  // from wrapping, and a limit of 0 gives an empty list.
  std::size_t from = all.size() > limit ? all.size() - static_cast<std::size_t>(limit) : 0;
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

}  // namespace halm::projects
