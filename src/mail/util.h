// Small text and byte helpers of the mail reader. The reader is also compiled
// into the console tool, so it keeps these to itself instead of pulling in the
// desktop's shared layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace halm::mail {

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Trims Unicode white space at both ends of UTF-8 text (invalid bytes count as
// non-space and stop the trim).
std::string_view trim_ws(std::string_view s);
bool is_blank(std::string_view s);

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);

bool is_valid_utf8(std::string_view bytes);
// U+FFFD for every maximal ill-formed subsequence.
std::string lossy_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
// Reads one character of UTF-8 at i and advances; ill-formed input yields
// U+FFFD and advances past the maximal ill-formed subsequence.
char32_t next_char(std::string_view s, std::size_t& i);
// Each byte as the Latin-1 character of the same number.
std::string latin1_to_utf8(std::string_view bytes);
// The first max_chars characters of valid UTF-8 text, never splitting one.
std::string_view prefix_chars(std::string_view s, std::size_t max_chars);

// Full Unicode lower-case mapping (context-free: capital sigma always maps to
// the medial form).
std::string unicode_lower(std::string_view utf8);

bool has_high_byte(std::string_view bytes);

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict decoding: standard alphabet, canonical padding, nothing else allowed.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

// Appends text as a JSON string: quotes, \" \\ \b \t \n \f \r, \u00xx for the
// other control bytes, every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace halm::mail
