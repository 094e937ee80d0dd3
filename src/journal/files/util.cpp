#include "journal/files/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/hash.h"
#include "common/os_io.h"
#include "common/text.h"

namespace halm::journal::files {

namespace fs = std::filesystem;

std::unique_lock<std::mutex> lock_file(const fs::path& path) {
  static auto* const stripes = new std::array<std::mutex, 64>();
  const auto h = hash::siphash13(fs::absolute(path).lexically_normal().native());
  return std::unique_lock<std::mutex>((*stripes)[h % stripes->size()]);
}

bool exists_follow(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_text_or_empty(const fs::path& path, std::string_view what,
                                                           std::string_view shown) {
  if (!exists_follow(path)) return std::string();
  auto text = os_io::read_file_text(path);
  if (!text) return std::unexpected(fmt::format("{} {}: {}", what, shown, text.error()));
  return text;
}

std::expected<std::uint64_t, AppendError> append_once(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(AppendError{true, os_io::os_error_text(errno)});
  // One write call; a second follows only when the kernel cut the first short.
  if (const int err = os_io::write_all(fd, bytes); err != 0) {
    ::close(fd);
    return std::unexpected(AppendError{false, os_io::os_error_text(err)});
  }
  struct stat st{};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  ::close(fd);
  return size;
}

std::expected<void, std::string> append_line(const fs::path& path, std::string_view line,
                                             std::string_view newline_error) {
  if (line.find_first_of("\n\r") != std::string_view::npos) return std::unexpected(std::string(newline_error));
  std::string bytes(line);
  bytes += '\n';
  const auto lk = lock_file(path);
  auto r = append_once(path, bytes);
  if (!r) {
    if (r.error().at_open) return std::unexpected(fmt::format("open {}: {}", path_text(path), r.error().what));
    return std::unexpected(fmt::format("write: {}", r.error().what));
  }
  return {};
}

std::vector<ListedEntry> list_folder(const fs::path& dir) {
  std::vector<ListedEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!text::validate_utf8(name)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    out.push_back(ListedEntry{std::move(name), static_cast<std::uint64_t>(st.st_size),
                              ms < 0 ? 0 : static_cast<std::uint64_t>(ms), S_ISREG(st.st_mode)});
  }
  return out;
}

std::expected<void, std::string> remove_if_present(const fs::path& path) {
  if (!exists_follow(path)) return {};
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) return std::unexpected(os_io::os_error_text(ec));
  return {};
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace halm::journal::files
