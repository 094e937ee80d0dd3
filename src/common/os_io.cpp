/*
 * Wraps POSIX open, read and write so that interrupted calls and partial transfers are handled in
 * one place. The descriptor functions report a bare errno; the file functions build on read_fd and
 * turn that number into text.
 */
#include "common/os_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/text.h"

namespace halm::os_io {

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::generic_category().message(errno_value), errno_value);
}

std::string os_error_text(const std::error_code& ec) {
  // On POSIX both categories carry errno values, so the number can be printed as an OS error.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::expected<std::string, int> read_fd(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // With limit 10 and 4 bytes held, room is 6 and want is 7, so out can reach 11 and end the
    // loop. The + 1 is applied only when room is below the buffer size, so the default limit
    // cannot overflow it.
    const std::size_t room = limit - out.size();  // one byte past it tells "more than the limit"
    const std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // read_fd returns its errno inside the result, so the close that follows cannot overwrite it.
  auto bytes = read_fd(fd);
  ::close(fd);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes && !text::validate_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return bytes;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace halm::os_io
