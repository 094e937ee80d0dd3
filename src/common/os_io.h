// Operating-system I/O with the error texts the page is shown:
// "<system message> (os error N)", e.g. "No such file or directory (os error 2)".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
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

// Reads an open descriptor to its end, or until it holds more than `limit`
// bytes: then it stops at once (a writer that never closes cannot hold it) and
// answers limit + 1 bytes, so the caller tells the two apart by the size.
// Interrupted reads resume; the error is the errno of the read that failed.
std::expected<std::string, int> read_fd(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole file as bytes; the error is os_error_text of the failing call.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
// The whole file, which must be valid UTF-8 (else kNotUtf8).
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// Writes every byte to an open descriptor, resuming after short writes and
// interruptions; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace halm::os_io
