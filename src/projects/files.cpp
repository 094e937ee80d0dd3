#include "projects/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/os_io.h"
#include "common/try.h"
#include "projects/io.h"
#include "projects/paths.h"

namespace halm::projects {

namespace {

bool stat_ok(const fs::path& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }

std::expected<fs::path, std::string> target(std::string_view folder, std::string_view rel) {
  auto root = HALM_TRY(check_project_folder(folder));
  return resolve_in_project(root, rel);
}

std::expected<void, std::string> write_whole(const fs::path& p, std::string_view bytes, std::string_view label) {
  auto w = write_project_file_atomic(p, bytes);
  if (!w) return std::unexpected(fmt::format("write {}: {}", label, os_io::os_error_text(w.error())));
  return {};
}

// One of the project's fixed documents, as text.
std::expected<std::string, std::string> read_fixed(std::string_view folder, std::string_view name) {
  auto root = HALM_TRY(check_project_folder(folder));
  auto t = os_io::read_file_text(root / name);
  if (!t) return std::unexpected(fmt::format("read {}: {}", name, t.error()));
  return t;
}

}  // namespace

std::expected<std::string, std::string> read_file(std::string_view folder, std::string_view rel) {
  auto p = HALM_TRY(target(folder, rel));
  auto t = os_io::read_file_text(p);
  if (!t) return std::unexpected(fmt::format("read {}: {}", rel, t.error()));
  return t;
}

std::expected<std::string, std::string> read_file_raw(std::string_view folder, std::string_view rel) {
  auto p = HALM_TRY(target(folder, rel));
  auto t = os_io::read_file_bytes(p);
  if (!t) return std::unexpected(fmt::format("read {}: {}", rel, t.error()));
  return t;
}

std::expected<void, std::string> write_file(std::string_view folder, std::string_view rel, std::string_view bytes) {
  auto p = HALM_TRY(target(folder, rel));
  HALM_TRY_VOID(refuse_git_dir(rel));
  // The folder itself is no file: refuse before any temporary file is made.
  if (rel.empty()) return std::unexpected(fmt::format("write {}: {}", rel, os_io::os_error_text(EISDIR)));
  return write_whole(p, bytes, rel);
}

std::expected<void, std::string> delete_file(std::string_view folder, std::string_view rel) {
  auto p = HALM_TRY(target(folder, rel));
  HALM_TRY_VOID(refuse_git_dir(rel));
  struct stat st {};
  if (!stat_ok(p, &st)) return {};
  if (::unlink(p.c_str()) != 0) return std::unexpected(fmt::format("delete {}: {}", rel, os_io::os_error_text(errno)));
  return {};
}

std::expected<std::vector<std::string>, std::error_code> list_dir_files(const fs::path& dir) {
  struct stat st {};
  if (!stat_ok(dir, &st)) return std::vector<std::string>{};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::string name = path_text(it->path().filename());
    if (!name.empty() && name[0] == '.') continue;
    if (stat_ok(it->path(), &st) && S_ISREG(st.st_mode)) out.push_back(std::move(name));
  }
  if (ec) return std::unexpected(ec);
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::expected<std::vector<std::string>, std::string> list_dir(std::string_view folder, std::string_view subdir) {
  auto p = HALM_TRY(target(folder, subdir));
  auto names = list_dir_files(p);
  if (!names) return std::unexpected(fmt::format("list_dir: {}", os_io::os_error_text(names.error())));
  return std::move(*names);
}

std::expected<std::string, std::string> read_source(std::string_view folder) {
  return read_fixed(folder, "source.md");
}

std::expected<void, std::string> write_source(std::string_view folder, std::string_view markdown) {
  auto root = HALM_TRY(check_project_folder(folder));
  return write_whole(root / "source.md", markdown, "source.md");
}

std::expected<std::string, std::string> read_template(std::string_view folder) {
  return read_fixed(folder, "template.yaml");
}

std::expected<void, std::string> history_append(std::string_view folder, std::string_view event_json) {
  auto root = HALM_TRY(check_project_folder(folder));
  std::string line(event_json);
  if (line.empty() || line.back() != '\n') line += '\n';
  auto log = root / ".halm" / "history.jsonl";
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ec) return std::unexpected("append history: " + os_io::os_error_text(ec));
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("append history: " + os_io::os_error_text(errno));
  int e = os_io::write_all(fd, line);
  ::close(fd);
  if (e != 0) return std::unexpected("append history: " + os_io::os_error_text(e));
  return {};
}

std::expected<std::vector<std::string>, std::string> history_read_recent(std::string_view folder,
                                                                         std::uint64_t limit) {
  auto root = HALM_TRY(check_project_folder(folder));
  auto log = root / ".halm" / "history.jsonl";
  struct stat st {};
  if (!stat_ok(log, &st) || !S_ISREG(st.st_mode)) return std::vector<std::string>{};
  auto t = os_io::read_file_text(log);
  if (!t) return std::unexpected("read history: " + t.error());
  auto all = split_lines(*t);
  std::size_t from = all.size() > limit ? all.size() - static_cast<std::size_t>(limit) : 0;
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

}  // namespace halm::projects
