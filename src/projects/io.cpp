/*
 * Splits text into lines without copying, so the text must outlive the answered views, and reads
 * the wall clock, which can step backwards.
 */
#include "projects/io.h"

#include <chrono>

#include "common/text.h"

namespace halm::projects {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, (j == std::string_view::npos ? text.size() : j) - i);
    // Only a line ended by "\n" loses its "\r": "a\r\nb\r" gives "a" and "b\r", the last one
    // unchanged.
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
