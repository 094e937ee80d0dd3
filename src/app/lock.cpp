/*
 * Decides by a non-blocking flock which process owns the data folder, and turns the result into an
 * outcome that describe() words for the user. The lock file's text plays no part in that decision:
 * the winner writes its pid there, and a loser reads it back through parse_pid_text only to name
 * the holder. A won descriptor is returned open, because closing it would release the lock.
 */
#include "app/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/os_io.h"

namespace halm::lock {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::uint32_t> parse_pid_text(std::string_view t) {
  while (!t.empty() && is_ascii_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v * 10 + 9 stays far inside 64 bits however long the text is.
    // "4294967296" is refused at its tenth digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

Outcome take_data_dir_lock(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failed{fmt::format("create_dir_all({}): {}", dir.string(), os_io::os_error_text(ec))};
  ::chmod(dir.c_str(), 0700);
  const auto path = dir / kLockFileName;
  // O_CLOEXEC: a re-executed program must not inherit the lock, or it would
  // find itself locked out by its own former image.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failed{fmt::format("open({}): {}", path.string(), os_io::os_error_text(errno))};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the file read and close() below may overwrite errno.
    const int e = errno;
    if (e == EWOULDBLOCK) {
      std::optional<std::uint32_t> pid;
      // The holder may have emptied the file and not yet written its pid; the empty text then
      // gives Held without a pid.
      if (auto text = os_io::read_file_bytes(path)) pid = parse_pid_text(*text);
      ::close(fd);
      return Held{pid};
    }
    ::close(fd);
    return Failed{fmt::format("try_lock({}): {}", path.string(), os_io::os_error_text(e))};
  }
  // Emptied first because pwrite replaces only the bytes it writes: "812" over an old "40961"
  // would read "81261".
  if (::ftruncate(fd, 0) == 0) {
    const std::string pid = std::to_string(::getpid());
    [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return Won{fd};
}

Report describe(const Outcome& lost, std::string_view app_dir_name) {
  if (const auto* h = std::get_if<Held>(&lost)) {
    std::string holder = h->pid ? fmt::format("another Halm (pid {})", *h->pid) : std::string("another Halm");
    return Report{"Halm is already running on this data",
                  fmt::format("{} already holds the data directory \"{}\". Quit it \u2014 or force-quit it if it is "
                              "not responding \u2014 then relaunch Halm.",
                              holder, app_dir_name),
                  75};
  }
  if (const auto* f = std::get_if<Failed>(&lost)) {
    return Report{"Halm cannot lock its data directory",
                  "Halm will not open its stores without the lock, so it is exiting. " + f->error, 74};
  }
  // Reached for Won, which has nothing to report.
  return Report{};
}

}  // namespace halm::lock
