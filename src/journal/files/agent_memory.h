// Per-agent key/value memory: one file per key, each agent held to a byte cap
// by evicting its least recently written values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform_dirs.h"

namespace halm::journal::files::agent_memory {

using Env = platform_dirs::EnvReader;

// 256 KiB. It bounds the sum of the file sizes in one agent's folder when a write makes room, and
// so also the largest single value.
inline constexpr std::uint64_t kCapBytes = 262'144;

// One stored value as the folder listing shows it, without its content.
struct AgentMemoryEntry {
  std::string key;
  std::uint64_t size = 0;
  // Taken from the folder listing; write sorts by the same time, so the smallest mtime is the
  // first to be evicted.
  std::uint64_t mtime = 0;
};
std::string to_json(const std::vector<AgentMemoryEntry>& entries);

// label is "agent id" or "key".
std::expected<void, std::string> validate_memory_segment(std::string_view segment, std::string_view label);
// Only builds the path and does not create the folder. It fails on a refused id or when there is
// no application data directory.
std::expected<std::filesystem::path, std::string> agent_memory_dir(std::string_view agent_id,
                                                                   const Env& env = platform_dirs::process_env());
// Checks both names, so a path it answers lies directly inside that agent's folder.
std::expected<std::filesystem::path, std::string> agent_memory_key_path(std::string_view agent_id,
                                                                        std::string_view key,
                                                                        const Env& env = platform_dirs::process_env());

// Sorted by key, not by age; files whose names are not valid keys are left out.
std::expected<std::vector<AgentMemoryEntry>, std::string> list(std::string_view agent_id,
                                                               const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> read(std::string_view agent_id, std::string_view key,
                                             const Env& env = platform_dirs::process_env());
// Answers the keys evicted to make room, oldest first.
std::expected<std::vector<std::string>, std::string> write(std::string_view agent_id, std::string_view key,
                                                           std::string_view value,
                                                           const Env& env = platform_dirs::process_env());
// Removes this one value and leaves the agent's other values as they are.
std::expected<void, std::string> remove(std::string_view agent_id, std::string_view key,
                                        const Env& env = platform_dirs::process_env());

}  // namespace halm::journal::files::agent_memory
