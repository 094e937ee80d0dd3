// Operating-system I/O with the error texts the page is shown:
// "<system message> (os error N)", e.g. "No such file or directory (os error 2)".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace halm::os_io {

// "<message> (os error N)" for an errno value.
std::string os_error_text(int errno_value);
// The same for a system or generic error code; a code of any other category
// (a library's own error) is its bare message, since it has no OS number.
std::string os_error_text(const std::error_code& ec);

// What a text read answers when the bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole file as bytes; the error is os_error_text of the failing call.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
// The whole file, which must be valid UTF-8 (else kNotUtf8).
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// Writes every byte to an open descriptor, resuming after short writes and
// interruptions; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace halm::os_io
