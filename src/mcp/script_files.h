// The MCP server scripts the program writes out for MCP hosts that start
// stdio servers: the relay to the loopback endpoint ("mcp-servers/morphview")
// and, through canvas_snapshots, the canvas server.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform_dirs.h"

namespace halm::mcp::scripts {

// app_data_subdir(rel), created when missing: "app-data dir unavailable" without
// a data folder, "create …/<name>: <error>" when it cannot be made.
std::expected<std::filesystem::path, std::string> app_data_folder(
    std::string_view rel, const platform_dirs::EnvReader& env = platform_dirs::process_env());

// Narrows an existing folder of ours to 0700 (it holds tokens or user content).
void keep_private(const std::filesystem::path& dir);

// Replaces the file with one plain create-or-truncate write (resumed after
// short writes); 0 or the errno of the failing step.
int write_script(const std::filesystem::path& path, std::string_view text);

// The embedded relay script.
std::string_view relay_script();
// "index.ts" in "mcp-servers/morphview" of the app data folder (the folder is created).
std::expected<std::filesystem::path, std::string> shim_path(
    const platform_dirs::EnvReader& env = platform_dirs::process_env());
// The relay's path when it has been written out, else none.
std::expected<std::optional<std::string>, std::string> shim_path_command(
    const platform_dirs::EnvReader& env = platform_dirs::process_env());
// Writes the relay out and answers its path.
std::expected<std::string, std::string> install_shim(const platform_dirs::EnvReader& env = platform_dirs::process_env());

}  // namespace halm::mcp::scripts
