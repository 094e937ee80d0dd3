// Saved project templates: one YAML file per name under "<root>/.templates".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/held_dir.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "projects/files.h"
#include "projects/io.h"
#include "projects/paths.h"

namespace halm::projects {

namespace {

// Writes the bytes under a temporary name, then links it to the final name,
// which fails when the name exists: two saves of one new name cannot both win.
std::expected<void, int> write_exclusive(const fs::path& file, std::string_view bytes) {
  // The temporary path and the final one must lie on one filesystem, because link() cannot cross
  // filesystems.
  fs::path tmp = atomic_temp_path(file, now_ns());
  // O_EXCL refuses a temporary file that already exists, so bytes left by another writer are never
  // reused or mixed in. The mode 0666 is still narrowed by the process umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(errno);
  std::size_t off = 0;
  int err = 0;
  // write() may take fewer bytes than asked, so the loop goes on from off until all are written. A
  // signal (EINTR) only repeats the call; any other error ends the loop and is kept in err.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the link, so the final name is not given to contents the disk has
  // yet to accept. The descriptor is closed even after a failure, and the first error is the one
  // reported.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // After a successful link both names share one file, so the unlink that follows drops only the
  // temporary name. After a failure the same unlink clears away the partial file.
  if (!err && ::link(tmp.c_str(), file.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err) return std::unexpected(err);
  return {};
}

std::string exists_text(std::string_view name) {
  return fmt::format(
      "a template named \"{}\" already exists \xE2\x80\x94 pick another name (existing templates are never replaced)",
      name);
}

}  // namespace

// Returns the trimmed name, and callers must build paths from that result, not from their
// argument. The limit of 120 counts bytes, so a name in a non-Latin script reaches it with fewer
// characters.
std::expected<std::string, std::string> validate_template_name(std::string_view name) {
  std::string_view t = text::trim(name);
  if (t.empty()) return std::unexpected(std::string("template name is empty"));
  if (t.size() > 120) return std::unexpected(std::string("template name is too long (max 120)"));
  if (t[0] == '.') return std::unexpected(std::string("template name may not start with '.'"));
  // A NUL would cut the path short at c_str(), and ".." is refused anywhere, so "a..b" fails too.
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos ||
      t.find('\0') != std::string_view::npos || t.find("..") != std::string_view::npos)
    return std::unexpected(fmt::format("template name may not contain a path: {}", t));
  return std::string(t);
}

std::expected<std::string, std::string> template_save(std::string_view projects_root, std::string_view name,
                                                      std::string_view yaml) {
  HALM_TRY_VOID(held_dir::refuse_nul(projects_root, "projects root path"));
  auto n = HALM_TRY(validate_template_name(name));
  fs::path dir = fs::path(std::string(projects_root)) / ".templates";
  // The suffix is appended, not set through replace_extension, which would turn "v1.2" into
  // "v1.yaml".
  fs::path file = dir / (n + ".yaml");
  struct stat st {};
  // An early answer that spares the write; lstat also counts a dangling symlink as taken. A save
  // that slips in after this check is caught below, when the link fails with EEXIST.
  if (::lstat(file.c_str(), &st) == 0) return std::unexpected(exists_text(n));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", dir.native(), os_io::os_error_text(ec)));
  auto w = write_exclusive(file, yaml);
  if (!w) {
    if (w.error() == EEXIST) return std::unexpected(exists_text(n));
    return std::unexpected(fmt::format("write {}: {}", file.native(), os_io::os_error_text(w.error())));
  }
  return path_text(file);
}

std::expected<std::string, std::string> template_read(std::string_view projects_root, std::string_view name) {
  HALM_TRY_VOID(held_dir::refuse_nul(projects_root, "projects root path"));
  auto n = HALM_TRY(validate_template_name(name));
  fs::path file = fs::path(std::string(projects_root)) / ".templates" / (n + ".yaml");
  auto t = os_io::read_file_text(file);
  if (!t) return std::unexpected(fmt::format("read {}: {}", file.native(), t.error()));
  return t;
}

std::expected<std::vector<std::string>, std::string> template_list(std::string_view projects_root) {
  HALM_TRY_VOID(held_dir::refuse_nul(projects_root, "projects root path"));
  fs::path dir = fs::path(std::string(projects_root)) / ".templates";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // No folder yet means no template was saved: an empty list, not an error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return std::unexpected(fmt::format("read {}: {}", dir.native(), os_io::os_error_text(ec)));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read is skipped; the listing ends there
    fs::path fname = it->path().filename();
    // Only the last suffix is removed, so "v1.2.yaml" is listed as "v1.2", the name template_read
    // accepts.
    if (fname.extension() == ".yaml") names.push_back(path_text(fname.stem()));
  }
  // Directory order is unspecified; sorting makes the listing repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halm::projects
