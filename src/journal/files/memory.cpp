#include "journal/files/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "app/platform_dirs.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/wire.h"
#include "journal/files/util.h"
#include "journal/memory_script_text.h"

namespace halm::journal::files::memory {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kMain = "MEMORY.md";
constexpr std::size_t kPreviewBytes = 200;

bool stem_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::expected<fs::path, std::string> memory_dir(const Env& env) {
  const auto dir = platform_dirs::app_data_subdir("memory", env);
  if (!dir) return std::unexpected(std::string("no HOME dir"));
  return *dir;
}

std::expected<fs::path, std::string> script_path(const Env& env) {
  const auto dir = platform_dirs::app_data_subdir("mcp-servers/memory", env);
  if (!dir) return std::unexpected(std::string("no HOME dir"));
  return *dir / "index.ts";
}
}  // namespace

std::string_view server_script() { return kMemoryServerScript; }

std::expected<void, std::string> validate_memory_filename(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("empty memory filename"));
  if (name.size() > 128) return std::unexpected(std::string("memory filename too long"));
  if (!name.ends_with(".md")) return std::unexpected(std::string("memory filename must end with .md"));
  if (name.size() == 3) return std::unexpected(std::string("memory filename has no stem"));
  const std::string_view stem = name.substr(0, name.size() - 3);
  for (std::size_t i = 0; i < stem.size();) {
    if (stem_char_ok(stem[i])) {
      ++i;
      continue;
    }
    // The name may come from a directory listing: keep it readable whatever its bytes.
    const std::string valid = text::lossy_utf8(stem.substr(i));
    std::size_t j = 0;
    return std::unexpected("invalid char in memory filename: " + text::debug_quote_char(text::next_char(valid, j)));
  }
  return {};
}

std::expected<fs::path, std::string> memory_file_path(std::string_view name, const Env& env) {
  HALM_TRY_VOID(validate_memory_filename(name));
  const fs::path dir = HALM_TRY(memory_dir(env));
  return dir / std::string(name);
}

std::string make_preview(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    const char32_t c = text::next_char(text, j);
    if (c != U'#' && !text::is_white_space(c)) break;
    i = j;
  }
  const std::string_view rest = text.substr(i);
  if (rest.size() <= kPreviewBytes) return std::string(rest);
  return std::string(text::cut_at_boundary(rest, kPreviewBytes)) + "\xE2\x80\xA6";
}

void sort_memory_names(std::vector<MemoryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
    const bool am = a.name == kMain;
    const bool bm = b.name == kMain;
    if (am != bm) return am;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
}

std::string to_json(const std::vector<MemoryEntry>& entries) {
  return wire::json_array_of(entries, [](wire::ObjectWriter& o, const MemoryEntry& e) {
    o.field("name", e.name).field("size", e.size).field("mtime", e.mtime).field("preview", e.preview);
  });
}

std::expected<std::vector<MemoryEntry>, std::string> list(const Env& env) {
  const fs::path dir = HALM_TRY(memory_dir(env));
  std::vector<MemoryEntry> out;
  for (auto& l : list_folder(dir)) {
    if (l.name.size() <= 2 || !l.name.ends_with(".md") || !validate_memory_filename(l.name)) continue;
    MemoryEntry e;
    e.size = l.size;
    e.mtime = l.mtime;
    if (const auto text = os_io::read_file_text(dir / l.name)) e.preview = make_preview(*text);
    e.name = std::move(l.name);
    out.push_back(std::move(e));
  }
  sort_memory_names(out);
  return out;
}

std::expected<std::string, std::string> read(std::string_view name, const Env& env) {
  const fs::path path = HALM_TRY(memory_file_path(name, env));
  return read_text_or_empty(path, "read", path_text(path));
}

std::expected<void, std::string> write(std::string_view name, std::string_view content, const Env& env) {
  const fs::path path = HALM_TRY(memory_file_path(name, env));
  platform_dirs::create_private_dirs(path.parent_path());
  const auto lk = lock_file(path);
  if (auto w = atomic_write(path, content, WriteOptions{.secret = true}); !w) {
    return std::unexpected(fmt::format("write {}: {}", path_text(path), os_io::os_error_text(w.error())));
  }
  return {};
}

std::expected<void, std::string> append(std::string_view name, std::string_view line, const Env& env) {
  const fs::path path = HALM_TRY(memory_file_path(name, env));
  // memory_file_path has made the folder already; this only covers its removal in between.
  platform_dirs::create_private_dirs(path.parent_path());
  return append_line(path, line, "memory line must not contain newlines");
}

std::expected<void, std::string> remove(std::string_view name, const Env& env) {
  const fs::path path = HALM_TRY(memory_file_path(name, env));
  const auto lk = lock_file(path);
  if (auto r = remove_if_present(path); !r) return std::unexpected(fmt::format("rm {}: {}", path_text(path), r.error()));
  return {};
}

std::expected<std::optional<std::string>, std::string> mcp_server_path(const Env& env) {
  const fs::path path = HALM_TRY(script_path(env));
  if (!exists_follow(path)) return std::optional<std::string>();
  return std::optional<std::string>(path_text(path));
}

std::expected<std::string, std::string> mcp_install_server(const Env& env) {
  const fs::path path = HALM_TRY(script_path(env));
  const auto fail = [&](int err) {
    return std::unexpected(fmt::format("write {}: {}", path_text(path), os_io::os_error_text(err)));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  const int err = os_io::write_all(fd, server_script());
  ::close(fd);
  if (err != 0) return fail(err);
  return path_text(path);
}

}  // namespace halm::journal::files::memory
