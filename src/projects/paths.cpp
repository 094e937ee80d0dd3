#include "projects/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "projects/io.h"

namespace halm::projects {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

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

bool lies_within(const fs::path& inner, const fs::path& root) {
  auto a = components(inner), r = components(root);
  if (a.size() < r.size()) return false;
  return std::equal(r.begin(), r.end(), a.begin());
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

std::expected<fs::path, std::string> check_project_folder(std::string_view folder_path) {
  if (text::trim(folder_path).empty()) return std::unexpected(std::string("project folder path is empty"));
  if (folder_path.empty() || folder_path[0] != '/')
    return std::unexpected(fmt::format("project folder must be an absolute path: {}", folder_path));
  std::error_code ec;
  fs::path canon = fs::canonical(fs::path(std::string(folder_path)), ec);
  if (ec) return std::unexpected(fmt::format("project folder is unreadable ({}): {}", folder_path, os_io::os_error_text(ec)));
  if (!is_project_dir(canon)) return std::unexpected(fmt::format("not a Halm project: {}", canon.native()));
  return canon;
}

std::expected<fs::path, std::string> resolve_in_project(const fs::path& root, std::string_view rel) {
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
      if (comp == "..") return std::unexpected(fmt::format("path escape: {}", rel));
      if (!comp.empty()) first = false;
      i = j + 1;
    }
    candidate = root / fs::path(std::string(rel));
  }
  // Nearest existing ancestor, links followed. A dangling link on the way is
  // refused: a write through it would land wherever the link points.
  fs::path anc = candidate;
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
  if (!lies_within(canon, root))
    return std::unexpected(fmt::format("path escapes the project: {} resolves to {}, outside {}", candidate.native(),
                                       canon.native(), root.native()));
  return candidate;
}

std::expected<void, std::string> refuse_git_dir(std::string_view rel) {
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = i;
    while (j < rel.size() && !is_sep(rel[j])) ++j;
    std::string_view comp = rel.substr(i, j - i);
    if (!comp.empty() && comp != ".") {
      if (comp == ".git") return std::unexpected(fmt::format("path inside .git not allowed: {}", rel));
      break;
    }
    i = j + 1;
  }
  return {};
}

fs::path atomic_temp_path(const fs::path& target, std::int64_t nanos) {
  fs::path tmp = target;
  tmp.replace_extension(fmt::format("tmp.{}", nanos));
  return tmp;
}

std::expected<void, std::error_code> write_project_file_atomic(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  fs::path tmp = atomic_temp_path(target, now_ns());
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  int e = os_io::write_all(fd, bytes);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (e != 0) {
    ::close(fd);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // rename replaces a link at the target itself, never the file it points to.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::optional<fs::path> find_project_root(std::string_view any_path, const platform_dirs::EnvReader& env) {
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  fs::path current{std::string(any_path)};
  struct stat st {};
  if (::stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (!current.has_parent_path()) return std::nullopt;
    current = current.parent_path();
  }
  auto home_parts = components(*home);
  for (;;) {
    if (is_project_dir(current)) return current;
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
  fs::path p{std::string(folder_path)};
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto state = p / ".halm" / "state.json";
  return ::stat(state.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::vector<std::string>, std::string> scan_root(std::string_view root_path) {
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
  if (ec) return std::unexpected(fmt::format("scan entry: {}", os_io::os_error_text(ec)));
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> delete_folder(std::string_view folder_path) {
  auto folder = HALM_TRY(check_project_folder(folder_path));
  std::error_code ec;
  fs::remove_all(folder, ec);  // links inside are removed as links, never entered
  if (ec) return std::unexpected(fmt::format("delete project: {}", os_io::os_error_text(ec)));
  return {};
}

}  // namespace halm::projects
