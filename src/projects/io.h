// Text and time helpers shared by the project commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halm::projects {

// The lines of a text: split at "\n", a "\r" before it dropped, no empty line
// after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// A path as text for the page: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Current time since the Unix epoch; 0 before the epoch.
std::int64_t now_ms();
std::int64_t now_ns();

}  // namespace halm::projects
