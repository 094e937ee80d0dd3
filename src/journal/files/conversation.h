// Per-page conversation files: one opaque JSON line per message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform_dirs.h"

namespace halm::journal::files::conversation {

using Env = platform_dirs::EnvReader;

std::expected<std::filesystem::path, std::string> conversation_path(std::string_view page_id,
                                                                    const Env& env = platform_dirs::process_env());
// The non-empty lines of a file's text, "\r\n" ends accepted.
std::vector<std::string> split_lines(std::string_view text);

std::expected<void, std::string> append(std::string_view page_id, std::string_view line,
                                        const Env& env = platform_dirs::process_env());
std::expected<std::vector<std::string>, std::string> tail(std::string_view page_id,
                                                          std::optional<std::uint32_t> max_lines,
                                                          const Env& env = platform_dirs::process_env());
std::expected<void, std::string> truncate(std::string_view page_id, std::uint32_t keep,
                                          const Env& env = platform_dirs::process_env());
std::expected<void, std::string> clear(std::string_view page_id, const Env& env = platform_dirs::process_env());

}  // namespace halm::journal::files::conversation
