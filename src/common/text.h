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

}  // namespace halm::text
