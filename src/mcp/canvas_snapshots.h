// Canvas snapshots: one JSON file per open canvas page in "canvas-snapshots"
// (0700; files 0600, they hold mail and documents), and the canvas MCP server
// script written out beside the other MCP scripts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform_dirs.h"

namespace halm::mcp::canvas_snapshots {

using Env = platform_dirs::EnvReader;

struct CanvasSnapshotInfo {
  std::string page_id;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // ms since the epoch; 0 before it
};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
std::expected<void, std::string> check_page_id(std::string_view id);
std::optional<std::filesystem::path> snapshots_dir(const Env& env = platform_dirs::process_env());
std::optional<std::filesystem::path> server_dir(const Env& env = platform_dirs::process_env());
std::expected<std::filesystem::path, std::string> snapshot_path(std::string_view page_id,
                                                                const Env& env = platform_dirs::process_env());

std::expected<std::vector<CanvasSnapshotInfo>, std::string> list(const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> read(std::string_view page_id, const Env& env = platform_dirs::process_env());
std::expected<void, std::string> write(std::string_view page_id, std::string_view json,
                                       const Env& env = platform_dirs::process_env());
std::expected<void, std::string> remove(std::string_view page_id, const Env& env = platform_dirs::process_env());
std::expected<std::optional<std::string>, std::string> server_path(const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> install_server(const Env& env = platform_dirs::process_env());

std::string list_json(const std::vector<CanvasSnapshotInfo>& items);

// The embedded canvas MCP server script.
std::string_view server_script();

}  // namespace halm::mcp::canvas_snapshots
