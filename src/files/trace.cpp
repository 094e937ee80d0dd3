/*
 * Keeps a trace log as lines of text in one app data file, with one function adding a line and the
 * other returning the last ones. Each append opens and closes the file itself, so nothing stays
 * open between calls. The tail reads the whole file before cutting it down, so its cost grows with
 * the file and not with the limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/os_io.h"
#include "common/try.h"
#include "files/local_fs.h"
#include "files/vault.h"

namespace halm::files {

namespace {

constexpr std::string_view kTraceFile = "quorin-traces.jsonl";

}  // namespace

// `line` comes without its newline, which is added here; a newline inside it would make
// quorin_trace_tail return it as several lines.
std::expected<void, std::string> quorin_trace_append(std::string_view line, const std::optional<fs::path>& data_dir) {
  auto path = app_data_path(kTraceFile, data_dir);
  if (!path) return std::unexpected(std::string(kNoAppData));
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Copied before building the message, as those calls may change errno.
    int err = errno;
    return std::unexpected(fmt::format("open {}: {}", hostlog::elide_path(*path), errno_text(err)));
  }
  if (int e = os_io::write_all(fd, line); e != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("write: {}", errno_text(e)));
  }
  if (int e = os_io::write_all(fd, "\n"); e != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("write nl: {}", errno_text(e)));
  }
  ::close(fd);
  return {};
}

std::expected<std::vector<std::string>, std::string> quorin_trace_tail(std::uint64_t limit,
                                                                       const std::optional<fs::path>& data_dir) {
  auto path = app_data_path(kTraceFile, data_dir);
  if (!path) return std::unexpected(std::string(kNoAppData));
  std::vector<std::string> lines;
  struct stat st {};
  // No log yet is an empty list, not an error.
  if (::stat(path->c_str(), &st) != 0) return lines;
  auto content = HALM_TRY(read_whole_text(*path, hostlog::elide_path(*path)));
  std::string_view rest(content);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // A '\r' is dropped only before a newline: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  // With 5 lines and a limit of 2, `from` is 3 and the last two remain, oldest first. A limit of 0
  // returns none.
  std::size_t from = lines.size() > limit ? lines.size() - static_cast<std::size_t>(limit) : 0;
  return std::vector<std::string>(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(from)),
                                  std::make_move_iterator(lines.end()));
}

}  // namespace halm::files
