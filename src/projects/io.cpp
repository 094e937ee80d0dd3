#include "projects/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace halm::projects {

std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return errno_text(ec.value());
  return ec.message();
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& p) {
  auto bytes = read_file_bytes(p);
  if (!bytes) return bytes;
  if (!text::validate_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return bytes;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, (j == std::string_view::npos ? text.size() : j) - i);
    if (j != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

std::int64_t now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : ns;
}

std::int64_t now_ms() { return now_ns() / 1'000'000; }

}  // namespace halm::projects
