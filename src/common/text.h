// Text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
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
// Trims Unicode white space at both ends. Safe on any bytes: an ill-formed
// sequence is never white space (the same as trim_bytes).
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
// Trims Unicode white space at the start / end only; any bytes, as trim().
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Text read from outside (mail, files, other programs) may be any bytes. These
// read such bytes without assuming they are valid UTF-8.

// Decodes the character at byte i of any bytes and advances i past it. An
// ill-formed sequence reads as U+FFFD and i moves past its maximal ill-formed
// prefix, the same unit lossy_utf8 replaces.
char32_t decode_char(std::string_view bytes, std::size_t& i);
// trim() for any bytes: an ill-formed sequence counts as a character that is
// not white space, so it stops the trim. Equal to trim() on valid UTF-8.
std::string_view trim_bytes(std::string_view bytes);
// The first max_chars characters (decode_char units), never splitting one.
std::string_view prefix_chars(std::string_view bytes, std::size_t max_chars);
// Each byte as the character of the same number (Latin-1 to UTF-8).
std::string latin1_to_utf8(std::string_view bytes);
// True when no byte is 0x80 or above.
bool is_ascii(std::string_view bytes);
// The next line of text from pos: up to a LF, with a CR before the LF dropped;
// the last line needs no LF. pos moves past the LF (or to the end).
std::string_view next_line(std::string_view text, std::size_t& pos);

// ASCII case: only A-Z are lowered, every other byte stays as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

// Every byte but RFC 3986's unreserved characters (and those in `also_plain`)
// as "%XX" in upper-case hex.
std::string percent_encode(std::string_view bytes, std::string_view also_plain = {});
bool iequals_ascii(std::string_view a, std::string_view b);
// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// The byte spelt at i as marker and two hex digits ("%4A", "=4a"), if it is.
std::optional<char> hex_escape_at(std::string_view s, std::size_t i, char marker);

}  // namespace halm::text
