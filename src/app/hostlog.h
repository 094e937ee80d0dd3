// The host log: one file per profile, every subsystem writes through hostlog::line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halm::hostlog {

// Writes one line "<UTC time> pid=<pid> <message>" to the log and to stderr.
// Home paths are shortened, absolute paths elided, control characters escaped so
// no message can forge a second line. Never fails.
void line(std::string_view message);
// "…/" + the final component of the path.
std::string elide_path(const std::filesystem::path& p);
// FNV-1a 64 folded to 32 bits, 8 lower-case hex digits.
std::string path_id(const std::filesystem::path& p);

}  // namespace halm::hostlog
