// Text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace halm::text {

// Checks UTF-8; the error text follows the standard library's wording:
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I".
std::expected<void, std::string> validate_utf8(std::string_view bytes);
// Decodes with U+FFFD for every maximal invalid subsequence.
std::string lossy_utf8(std::string_view bytes);
// Debug-style quoting: "\"a\\n\\u{1}\"" (quotes, \" \\ \n \r \t \0 and \u{..} for other controls).
std::string debug_quote(std::string_view s);
// Unicode White_Space property.
bool is_white_space(char32_t c);
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);
// The byte index at or below i that starts a character.
std::size_t floor_char_boundary(std::string_view s, std::size_t i);

// A character literal in debug form: in single quotes; \' \\ \t \n \r \0
// escaped, non-printable characters and combining marks as \u{hex}.
std::string debug_quote_char(char32_t c);
// True when the debug forms show the character as \u{hex}.
bool debug_escapes(char32_t c);
// Appends the UTF-8 bytes of c (which must be a scalar value).
void append_utf8(std::string& out, char32_t c);
// Decodes the character starting at byte i of valid UTF-8 text and advances i past it.
char32_t next_char(std::string_view valid, std::size_t& i);
// True when byte i of s starts a character (or is the end).
bool is_char_boundary(std::string_view s, std::size_t i);
// Trims Unicode white space at the start / end only.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace halm::text
