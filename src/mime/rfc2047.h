// Header text decoding: RFC 2047 encoded words and raw 8-bit header bytes.
#pragma once

#include <string>
#include <string_view>

namespace halm::mime {

// Decodes an unfolded header value to UTF-8 text. Encoded words are decoded
// from their charset (white space between two adjacent encoded words is
// dropped); one that cannot be decoded stays as written. Raw bytes outside
// encoded words are read as UTF-8 when they are valid UTF-8, else as
// windows-1252.
std::string decode_header_text(std::string_view raw);

// Raw header bytes outside encoded words, as decode_header_text reads them.
std::string raw_header_bytes_to_text(std::string_view raw);

// Decodes one encoded word "=?charset?enc?text?=" given whole; false when it is
// not a well-formed encoded word or its charset is unknown.
bool decode_encoded_word(std::string_view word, std::string& out);

}  // namespace halm::mime
