// Standard Base64 (RFC 4648 alphabet).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace halm::base64 {
std::string encode(std::string_view bytes);
// Strict: padding required and canonical; the error texts name the offending
// symbol and offset ("Invalid symbol 61, offset 3.", "Invalid padding", ...).
std::expected<std::string, std::string> decode(std::string_view text);
// Forgiving: white space (tab, LF, FF, CR, blank) and "=" are skipped wherever
// they stand and a single leftover character is dropped; the first byte outside
// the alphabet fails with "invalid base64 char: 'c'".
std::expected<std::string, std::string> decode_lenient(std::string_view text);
// The value (0-63) of a symbol of the standard alphabet, or -1 for any other
// byte ("=" included), for decoders with rules of their own.
int symbol_value(unsigned char c);

// Decodes whole quads of four alphabet symbols from `in` into `out` (three
// bytes each) and stops before the first quad holding any other byte ("="
// included). Answers the number of input bytes consumed (a multiple of 4);
// `out` must have room for consumed / 4 * 3 bytes. Decoders with rules of their
// own run it over the clean stretches between their special bytes.
std::size_t decode_quads(const unsigned char* in, std::size_t len, unsigned char* out);
}  // namespace halm::base64
