/*
 * Turns folder and file arguments into places inside a project and does the file work there. A
 * page path first passes resolve_in_project, which judges its text and its nearest existing
 * ancestor; hold_in_project then opens the containing folder and judges where that folder really
 * lies. Reading, writing, appending and deleting work from the held folder and a bare name, so
 * they do not look the path up again. The root they take must be the canonical one from
 * check_project_folder, because containment is judged against it.
 */
#include "projects/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/paths.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "projects/io.h"

namespace halm::projects {

namespace {

// Backslash counts as a separator although POSIX allows it inside a name, so "a\..\b" is split
// into three pieces and its ".." is noticed.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// Matches "C:" and also "C:notes". is_absolute_text wants a separator after the colon, while
// resolve_in_project refuses the bare prefix too, though only at the start: "a:b" is refused,
// "sub/a:b" is not.
bool is_drive_prefix(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

// Absolute on this platform means a leading "/". A drive letter, colon and
// separator is taken as absolute too, so a page path written for another
// platform is refused the same way everywhere.
bool is_absolute_text(std::string_view s) {
  if (!s.empty() && s[0] == '/') return true;
  return is_drive_prefix(s) && s.size() >= 3 && is_sep(s[2]);
}

// Lexical components without empty trailing pieces, for name-by-name comparison.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) out.push_back(c.native());
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::optional<fs::path> home_folder(const platform_dirs::EnvReader& env) {
  return platform_dirs::home_dir(env, platform_dirs::user_profile_dir());
}

}  // namespace

bool is_project_dir(const fs::path& folder) {
  struct stat st {};
  auto marker = folder / ".halm" / "project.json";
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works from the text to the disk: NUL, blank and relative paths are refused before canonical
// touches the file system. canonical needs an existing path and resolves links and dots, and the
// marker is looked for in the folder it names. The result is therefore fit as the root of the
// functions below.
std::expected<fs::path, std::string> check_project_folder(std::string_view folder_path) {
  HALM_TRY_VOID(held_dir::refuse_nul(folder_path, "project folder path"));
  if (text::trim(folder_path).empty()) return std::unexpected(std::string("project folder path is empty"));
  if (folder_path.empty() || folder_path[0] != '/')
    return std::unexpected(fmt::format("project folder must be an absolute path: {}", folder_path));
  std::error_code ec;
  fs::path canon = fs::canonical(fs::path(std::string(folder_path)), ec);
  if (ec) return std::unexpected(fmt::format("project folder is unreadable ({}): {}", folder_path, os_io::os_error_text(ec)));
  if (!is_project_dir(canon)) return std::unexpected(fmt::format("not a Halm project: {}", canon.native()));
  return canon;
}

// Two passes: the text is split and judged without any I/O, then the nearest existing ancestor is
// resolved to catch links that lead out. An empty rel answers the root itself. The answer is not
// canonical and may not exist yet, so hold_in_project checks the real folder again once it is
// open.
std::expected<fs::path, std::string> resolve_in_project(const fs::path& root, std::string_view rel) {
  HALM_TRY_VOID(held_dir::refuse_nul(rel, "relative path"));
  fs::path candidate = root;
  if (!rel.empty()) {
    if (is_absolute_text(rel)) return std::unexpected(fmt::format("absolute paths not allowed: {}", rel));
    if (is_sep(rel[0])) return std::unexpected(fmt::format("invalid component: {}", rel));
    std::size_t i = 0;
    bool first = true;
    while (i < rel.size()) {
      std::size_t j = i;
      while (j < rel.size() && !is_sep(rel[j])) ++j;
      std::string_view comp = rel.substr(i, j - i);
      if (first && is_drive_prefix(comp)) return std::unexpected(fmt::format("invalid component: {}", rel));
      // Refused even in "a/../b", which reads like "b": with a link at "a" the system would climb
      // from the link's target instead.
      if (comp == "..") return std::unexpected(fmt::format("path escape: {}", rel));
      if (!comp.empty()) first = false;
      i = j + 1;
    }
    candidate = root / fs::path(std::string(rel));
  }
  // Nearest existing ancestor, links followed. A dangling link on the way is
  // refused: a write through it would land wherever the link points.
  fs::path anc = candidate;
  // With only the root existing, "new/deep/x.typ" climbs from x.typ to deep, new and then the
  // root. lstat is asked only after stat has failed, so a link found here is one whose target
  // cannot be reached.
  for (;;) {
    struct stat st {};
    if (::stat(anc.c_str(), &st) == 0) break;
    struct stat lst {};
    if (::lstat(anc.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return std::unexpected(fmt::format("dangling link not allowed: {}", anc.native()));
    fs::path parent = anc.parent_path();
    if (parent.empty() || parent == anc)
      return std::unexpected(fmt::format("path has no existing ancestor: {}", candidate.native()));
    anc = parent;
  }
  std::error_code ec;
  fs::path canon = fs::canonical(anc, ec);
  if (ec) return std::unexpected(fmt::format("canonicalize {}: {}", anc.native(), os_io::os_error_text(ec)));
  // Judged on the resolved ancestor, as the written candidate starts with the root even when a
  // link leads outside.
  if (!paths::within(canon, root))
    return std::unexpected(fmt::format("path escapes the project: {} resolves to {}, outside {}", candidate.native(),
                                       canon.native(), root.native()));
  return candidate;
}

std::string ProjectIoError::text(std::string_view verb, std::string_view what) const {
  if (!refusal.empty()) return refusal;
  return fmt::format("{} {}: {}", verb, what, os_io::os_error_text(io));
}

bool ProjectIoError::missing() const {
  // ENOTDIR counts as well: below a plain file "a.txt", the path "a.txt/b" cannot name anything. A
  // refusal does not count as missing, so delete_in_project reports it instead of succeeding.
  return refusal.empty() && (io == std::errc::no_such_file_or_directory || io == std::errc::not_a_directory);
}

namespace {

std::unexpected<ProjectIoError> refused(std::string text) { return std::unexpected(ProjectIoError{std::move(text), {}}); }
std::unexpected<ProjectIoError> io_failed(int err) {
  return std::unexpected(ProjectIoError{{}, std::error_code(err, std::generic_category())});
}
std::unexpected<ProjectIoError> io_failed(std::error_code ec) { return std::unexpected(ProjectIoError{{}, ec}); }

std::expected<void, ProjectIoError> inside(const fs::path& root, const fs::path& candidate, const fs::path& real) {
  if (paths::within(real, root)) return {};
  return refused(fmt::format("path escapes the project: {} resolves to {}, outside {}", candidate.native(),
                             real.native(), root.native()));
}

// Whether the relative path names any file at all (the project folder itself does not).
bool names_a_file(std::string_view rel) {
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = i;
    while (j < rel.size() && !is_sep(rel[j])) ++j;
    std::string_view comp = rel.substr(i, j - i);
    if (!comp.empty() && comp != ".") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> refuse_git_location(const fs::path& root, const fs::path& real_dir,
                                                     std::string_view name, std::string_view rel) {
  auto parts = components(real_dir);
  const auto root_parts = components(root);
  bool git = name == ".git";
  // Starts below the root, so a ".git" above the project does not count. The final name is tested
  // too, which refuses replacing or removing a ".git" entry itself. Names are compared whole:
  // ".gitignore" passes.
  for (std::size_t i = root_parts.size(); i < parts.size() && !git; ++i) git = parts[i] == ".git";
  if (git) return std::unexpected(fmt::format("path inside .git not allowed: {}", rel));
  return {};
}

namespace {

// Whether `real_dir` (a real path at or below `root`) is the project's ".halm" folder or below it.
bool in_program_folder(const fs::path& root, const fs::path& real_dir) {
  const auto parts = components(real_dir);
  const auto root_parts = components(root);
  // Only the first piece below the root decides: ".halm/history/x" counts, "sub/.halm/x" does not,
  // and neither does the root itself.
  return parts.size() > root_parts.size() && parts[root_parts.size()] == ".halm";
}

}  // namespace

// Resolves the path, opens the containing folder and then judges that open folder; callers use its
// descriptor with the returned name. A write may leave newly made folders behind even if the later
// file step fails.
std::expected<InProject, ProjectIoError> hold_in_project(const fs::path& root, std::string_view rel, Access access) {
  auto candidate = resolve_in_project(root, rel);
  if (!candidate) return refused(candidate.error());
  auto where = held_dir::split(*candidate);
  // The folder itself is no file.
  if (!where || !names_a_file(rel)) return io_failed(EISDIR);

  std::expected<held_dir::Held, int> held;
  if (access == Access::write) {
    // The missing folders are made below the nearest existing one, each
    // entered by name without following a link.
    fs::path anchor = where->parent;
    std::vector<std::string> missing;
    struct stat st {};
    // If "a" exists and "a/b/c.typ" is wanted, the climb stops at "a" with missing = {"b"}.
    // Inserting at the front keeps the outermost folder first, the order in which they have to be
    // made.
    while (::stat(anchor.c_str(), &st) != 0 && anchor.has_relative_path() && anchor != root) {
      missing.insert(missing.begin(), anchor.filename().native());
      anchor = anchor.parent_path();
    }
    auto base = held_dir::hold(anchor);
    if (!base) return io_failed(base.error());
    // Checked before hold_below creates anything, so a link leading out of the project does not
    // get folders made at its target.
    if (auto in = inside(root, *candidate, base->real); !in) return std::unexpected(in.error());
    // Judged before anything is made: no ".git" folder is created on the way either.
    fs::path planned = base->real;
    for (const auto& m : missing) planned /= m;
    if (auto g = refuse_git_location(root, planned, where->name, rel); !g) return refused(g.error());
    held = held_dir::hold_below(*base, missing, true, in_program_folder(root, planned) ? 0700 : 0777);
  } else {
    held = held_dir::hold(where->parent);
  }
  if (!held) return io_failed(held.error());
  // resolve_in_project judged a path, which can change between calls; this judges the folder
  // actually held, and for reads and removals it is the first such check.
  if (auto in = inside(root, *candidate, held->real); !in) return std::unexpected(in.error());
  if (access != Access::read)
    if (auto g = refuse_git_location(root, held->real, where->name, rel); !g) return refused(g.error());
  const bool program_state = in_program_folder(root, held->real);
  return InProject{std::move(*held), std::move(where->name), program_state};
}

std::expected<std::string, ProjectIoError> read_in_project(const fs::path& root, std::string_view rel) {
  auto at = hold_in_project(root, rel, Access::read);
  if (!at) return std::unexpected(at.error());
  auto fd = held_dir::open_regular(at->dir.fd.get(), at->name);
  if (!fd) return io_failed(fd.error());
  auto bytes = os_io::read_fd(fd->get());
  if (!bytes) return io_failed(bytes.error());
  return std::move(*bytes);
}

std::expected<void, ProjectIoError> write_in_project(const fs::path& root, std::string_view rel,
                                                     std::string_view bytes) {
  auto at = hold_in_project(root, rel, Access::write);
  if (!at) return std::unexpected(at.error());
  held_dir::ReplaceOptions opts;
  opts.temp = atomic_temp_path(at->name, now_ns()).native();
  if (at->program_state) opts.mode = 0600;
  if (auto w = held_dir::replace(at->dir.fd.get(), at->name, bytes, opts); !w) return io_failed(w.error());
  return {};
}

std::expected<void, ProjectIoError> append_in_project(const fs::path& root, std::string_view rel,
                                                      std::string_view bytes) {
  auto at = hold_in_project(root, rel, Access::write);
  if (!at) return std::unexpected(at.error());
  // O_NOFOLLOW: a planted link is refused, never appended through; O_NONBLOCK:
  // a named pipe there cannot park the call.
  const int fd = ::openat(at->dir.fd.get(), at->name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          at->program_state ? 0600 : 0666);
  // Opening a pipe without a reader fails here with ENXIO because of O_NONBLOCK; one with a reader
  // opens, and the S_ISREG test below turns it away before any byte is written.
  if (fd < 0) return io_failed(errno);
  held_dir::Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_failed(errno);
  if (!S_ISREG(st.st_mode)) return io_failed(held_dir::make_error_code(held_dir::HeldError::not_regular));
  if (int e = os_io::write_all(fd, bytes); e != 0) return io_failed(e);
  return {};
}

std::expected<void, ProjectIoError> delete_in_project(const fs::path& root, std::string_view rel) {
  auto at = hold_in_project(root, rel, Access::remove);
  if (!at) return at.error().missing() ? std::expected<void, ProjectIoError>() : std::unexpected(at.error());
  struct stat st {};
  if (::fstatat(at->dir.fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::expected<void, ProjectIoError>() : io_failed(errno);
  // Flag 0 removes a file or the link itself; for a folder unlinkat fails, so folders are not
  // removed here.
  if (::unlinkat(at->dir.fd.get(), at->name.c_str(), 0) != 0) return io_failed(errno);
  return {};
}

fs::path atomic_temp_path(const fs::path& target, std::int64_t nanos) {
  fs::path tmp = target;
  // replace_extension swaps the last extension and adds the dot: "a.tar.gz" at stamp 5 becomes
  // "a.tar.tmp.5", and "Makefile" becomes "Makefile.tmp.5".
  tmp.replace_extension(fmt::format("tmp.{}", nanos));
  return tmp;
}

std::optional<fs::path> find_project_root(std::string_view any_path, const platform_dirs::EnvReader& env) {
  // A path cut short at a NUL byte would be looked up for another place.
  if (!held_dir::refuse_nul(any_path, "path")) return std::nullopt;
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  fs::path current{std::string(any_path)};
  struct stat st {};
  // A file starts the climb at its folder. A path that does not exist is kept and climbed by its
  // text, so a deleted file still finds its project.
  if (::stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (!current.has_parent_path()) return std::nullopt;
    current = current.parent_path();
  }
  auto home_parts = components(*home);
  for (;;) {
    if (is_project_dir(current)) return current;
    // Tested after is_project_dir, so the home folder itself may be the project. The comparison is
    // by text without resolving links, and an absolute path outside home climbs on to "/".
    if (components(current) == home_parts) return std::nullopt;
    if (current.empty()) return std::nullopt;
    fs::path parent = current.parent_path();
    if (parent == current) return std::nullopt;
    current = parent;
  }
}

std::expected<std::string, std::string> projects_root(const platform_dirs::EnvReader& env) {
  auto home = home_folder(env);
  if (!home) return std::unexpected(std::string(kNoHome));
  std::string name = hostlog::app_dir_name(env);
  std::string folder = name == hostlog::kDefaultAppDir ? std::string("Halm Projects")
                                                       : fmt::format("Halm Projects ({})", name);
  return path_text(*home / folder);
}

bool dir_exists(std::string_view folder_path) {
  // A path cut short at a NUL byte would answer for another folder.
  if (!held_dir::refuse_nul(folder_path, "project folder path")) return false;
  fs::path p{std::string(folder_path)};
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto state = p / ".halm" / "state.json";
  return ::stat(state.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::vector<std::string>, std::string> scan_root(std::string_view root_path) {
  HALM_TRY_VOID(held_dir::refuse_nul(root_path, "projects root path"));
  std::string_view t = text::trim(root_path);
  if (t.empty()) return std::unexpected(std::string("projects root path is empty"));
  if (t[0] != '/') return std::unexpected(fmt::format("projects root must be an absolute path: {}", root_path));
  fs::path root{std::string(t)};
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::vector<std::string>{};
  std::error_code ec;
  fs::path canon = fs::canonical(root, ec);
  if (ec) return std::unexpected(fmt::format("projects root is unreadable ({}): {}", root_path, os_io::os_error_text(ec)));
  fs::directory_iterator it(canon, ec);
  if (ec) return std::unexpected(fmt::format("scan {}: {}", canon.native(), os_io::os_error_text(ec)));
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = text::lossy_utf8(it->path().filename().native());
    if (!name.empty() && name[0] == '.') continue;
    fs::path full = canon / it->path().filename();
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && is_project_dir(full)) out.push_back(path_text(full));
  }
  // A scan that breaks off is reported as a failure rather than as a shorter list, which would
  // look like vanished projects.
  if (ec) return std::unexpected(fmt::format("scan entry: {}", os_io::os_error_text(ec)));
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> delete_folder(std::string_view folder_path) {
  // The marker check stands between the page's path and a recursive delete. Since the folder is
  // canonical, a link given as the path loses its target and stays behind dangling. A failure
  // midway can leave the folder partly removed.
  auto folder = HALM_TRY(check_project_folder(folder_path));
  std::error_code ec;
  fs::remove_all(folder, ec);  // links inside are removed as links, never entered
  if (ec) return std::unexpected(fmt::format("delete project: {}", os_io::os_error_text(ec)));
  return {};
}

}  // namespace halm::projects
