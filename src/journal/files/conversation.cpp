#include "journal/files/conversation.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "app/platform_dirs.h"
#include "common/os_io.h"
#include "common/text.h"
#include "journal/files/util.h"

namespace halm::journal::files::conversation {

namespace fs = std::filesystem;

namespace {
bool page_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

std::expected<fs::path, std::string> conversation_path(std::string_view id, const Env& env) {
  if (id.empty()) return std::unexpected(std::string("empty page id"));
  if (id.size() > 128) return std::unexpected(std::string("page id too long"));
  for (std::size_t i = 0; i < id.size();) {
    if (page_char_ok(id[i])) {
      ++i;
      continue;
    }
    // Characters come from a JSON string, so the text is valid UTF-8.
    const char32_t c = text::next_char(id, i);
    return std::unexpected("invalid char in page id: " + text::debug_quote_char(c));
  }
  const auto root = platform_dirs::app_data_root(env);
  if (!root) return std::unexpected(std::string("no HOME dir"));
  const fs::path dir = *root / "conversations";
  platform_dirs::create_private_dirs(dir);  // a failure shows at the file's own open
  return dir / (std::string(id) + ".jsonl");
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::expected<void, std::string> append(std::string_view id, std::string_view line, const Env& env) {
  const fs::path path = HALM_TRY(conversation_path(id, env));
  return append_line(path, line, "line must not contain newlines");
}

std::expected<std::vector<std::string>, std::string> tail(std::string_view id, std::optional<std::uint32_t> max_lines,
                                                          const Env& env) {
  const fs::path path = HALM_TRY(conversation_path(id, env));
  const std::string text = HALM_TRY(read_text_or_empty(path, "read", path_text(path)));
  auto lines = split_lines(text);
  const std::size_t n = max_lines.value_or(100);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::expected<void, std::string> truncate(std::string_view id, std::uint32_t keep, const Env& env) {
  const fs::path path = HALM_TRY(conversation_path(id, env));
  // Held from the read to the replacement so a concurrent append is not lost.
  const auto lk = lock_file(path);
  const std::string text = HALM_TRY(read_text_or_empty(path, "read", path_text(path)));
  const auto lines = split_lines(text);
  if (lines.size() <= keep) return {};
  std::string out;
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
    if (!out.empty() || i > lines.size() - keep) out += '\n';
    out += lines[i];
  }
  out += '\n';
  if (auto w = atomic_write(path, out, WriteOptions{.secret = true}); !w) {
    return std::unexpected(fmt::format("write {}: {}", path_text(path), os_io::os_error_text(w.error())));
  }
  return {};
}

std::expected<void, std::string> clear(std::string_view id, const Env& env) {
  const fs::path path = HALM_TRY(conversation_path(id, env));
  const auto lk = lock_file(path);
  if (auto r = remove_if_present(path); !r) return std::unexpected(fmt::format("rm {}: {}", path_text(path), r.error()));
  return {};
}

}  // namespace halm::journal::files::conversation
