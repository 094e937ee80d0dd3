// The user's memory files: one Markdown file per topic, shared with the memory
// MCP server script that external hosts run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform_dirs.h"

namespace halm::journal::files::memory {

using Env = platform_dirs::EnvReader;

struct MemoryEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::string preview;
};
std::string to_json(const std::vector<MemoryEntry>& entries);

std::expected<void, std::string> validate_memory_filename(std::string_view name);
std::expected<std::filesystem::path, std::string> memory_file_path(std::string_view name,
                                                                   const Env& env = platform_dirs::process_env());
// The preview of a file's text: leading "#" and white space dropped, at most
// 200 bytes cut at a character boundary, "…" added when cut.
std::string make_preview(std::string_view text);
// "MEMORY.md" first, then by bytes.
void sort_memory_names(std::vector<MemoryEntry>& entries);

std::expected<std::vector<MemoryEntry>, std::string> list(const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> read(std::string_view name, const Env& env = platform_dirs::process_env());
std::expected<void, std::string> write(std::string_view name, std::string_view content,
                                       const Env& env = platform_dirs::process_env());
std::expected<void, std::string> append(std::string_view name, std::string_view line,
                                        const Env& env = platform_dirs::process_env());
std::expected<void, std::string> remove(std::string_view name, const Env& env = platform_dirs::process_env());
std::expected<std::optional<std::string>, std::string> mcp_server_path(const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> mcp_install_server(const Env& env = platform_dirs::process_env());

// The embedded text of the memory MCP server script.
std::string_view server_script();

}  // namespace halm::journal::files::memory
