// Agent context files: recent turns of one agent conversation slot, wiped at
// every start of the page.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform_dirs.h"

namespace halm::journal::files::agent_context {

using Env = platform_dirs::EnvReader;

inline constexpr std::string_view kInvalidName = "invalid context name";

// None when the name is refused or there is no application data directory.
std::optional<std::filesystem::path> context_path(std::string_view name, const Env& env = platform_dirs::process_env());
// The part of `text` a tail of max_bytes answers: from the first turn heading
// that starts inside the window, or everything when it fits.
std::string_view cut_tail(std::string_view text, std::uint64_t max_bytes);

std::expected<void, std::string> append(std::string_view name, std::string_view text,
                                        const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> tail(std::string_view name, std::uint64_t max_bytes,
                                             const Env& env = platform_dirs::process_env());
std::expected<void, std::string> clear(std::string_view name, const Env& env = platform_dirs::process_env());
std::expected<void, std::string> clear_all(const Env& env = platform_dirs::process_env());

}  // namespace halm::journal::files::agent_context
