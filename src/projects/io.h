// File-system helpers shared by the project commands: error texts in the
// "<message> (os error N)" form the page shows, and whole-file reads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halm::projects {

// "No such file or directory (os error 2)"; errors outside the system category
// give their bare message.
std::string os_error_text(const std::error_code& ec);
std::string errno_text(int err);

// The text a text read fails with when the bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole file as bytes; the error is the ready-made I/O text.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& p);
// The whole file, which must be valid UTF-8.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& p);

// Writes all of `bytes` to an open descriptor, resuming after interruptions;
// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// The lines of a text: split at "\n", a "\r" before it dropped, no empty line
// after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// A path as text for the page: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Current time since the Unix epoch; 0 before the epoch.
std::int64_t now_ms();
std::int64_t now_ns();

}  // namespace halm::projects
