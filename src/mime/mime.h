// The MIME parser: one raw message into a flat tree of parts.
//
// Parts are kept in one vector in pre-order (a part before its sub-parts,
// sub-parts in message order), so every walk over the tree is a plain loop and
// no deep nesting can exhaust the stack, neither while parsing nor while the
// tree is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halm::mime {

// Nesting deeper than this is refused: each level rescans its body, so an
// unbounded depth would make parsing quadratic in the message size.
inline constexpr std::uint32_t kMaxDepth = 100;

struct Header {
  std::string name;   // the name's bytes read as Latin-1, untrimmed
  std::string raw;    // the value's bytes, unfolded, leading blanks dropped
  std::string value;  // raw decoded to text (encoded words decoded)
};

// Parameter names trimmed and lower-cased; values trimmed and unquoted.
// RFC 2231 forms (name*, name*0, name*0*) are joined and decoded under the
// plain name. Lookup returns the first entry of a name.
using Params = std::vector<std::pair<std::string, std::string>>;
const std::string* find_param(const Params& params, std::string_view name);
Params parse_params(std::string_view after_first_semicolon);

struct Part {
  std::vector<Header> headers;
  std::string mimetype;  // lower case, "text/plain" when absent
  std::string charset;   // as declared, "us-ascii" when absent
  Params ctype_params;
  std::string disposition;  // lower case, "inline" when absent
  Params disposition_params;
  std::string transfer_encoding;  // lower case, trimmed; empty when absent
  std::size_t body_begin = 0;  // offsets of the encoded body in the raw message
  std::size_t body_end = 0;
  std::uint32_t depth = 0;
  std::vector<std::size_t> children;  // indices into ParsedMail::parts

  const Header* header(std::string_view name) const;  // first, name trimmed, ASCII case ignored
};

struct ParsedMail {
  std::string raw;
  std::vector<Part> parts;  // parts[0] is the message itself

  const Part& root() const { return parts.front(); }
  std::string_view encoded_body(const Part& p) const {
    return std::string_view(raw).substr(p.body_begin, p.body_end - p.body_begin);
  }
  // The body with its transfer encoding undone, charset untouched.
  std::expected<std::string, std::string> body_bytes(const Part& p) const;
  // The body decoded from its transfer encoding and then from its charset
  // (us-ascii and an absent charset read as windows-1252).
  std::expected<std::string, std::string> body_text(const Part& p) const;
};

std::expected<ParsedMail, std::string> parse(std::string_view raw);

// Splits a header block; exposed for callers that decode a lone header line.
// `pos` advances past the block and its blank line.
std::vector<Header> parse_headers(std::string_view data, std::size_t& pos);

// Transfer decodings.
std::expected<std::string, std::string> decode_base64_mime(std::string_view text);
std::string decode_quoted_printable(std::string_view text);

}  // namespace halm::mime
