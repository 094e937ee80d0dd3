/*
 * Turns header bytes into UTF-8 text by picking out encoded words and reading the stretches
 * between them on their own. decode_header_text scans forward, encoded_word_end proposes where a
 * word stops, and decode_encoded_word checks and decodes it. A word's text becomes raw bytes first
 * (base64 or Q) and goes through its charset second, so each word is converted separately from its
 * neighbours.
 */
#include "mime/rfc2047.h"

#include "common/base64.h"
#include "common/text.h"
#include "mime/charset.h"

namespace halm::mime {

namespace {

// Encoded words are short; their base64 is read leniently (missing padding is
// tolerated), but a symbol outside the alphabet rejects the word.
bool decode_b(std::string_view text, std::string& out) {
  // Bits not yet written out sit at the low end; older ones may shift off the top unharmed. For
  // "TWE=", T (19) and W (22) give 12 bits: 1238 >> 4 is 77, 'M', and 4 bits wait for the next
  // symbol.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    int v = base64::symbol_value(static_cast<unsigned char>(ch));
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Fewer than 8 leftover bits are dropped, so a lone "T" succeeds with no output.
  return true;
}

void decode_q(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (auto byte = text::hex_escape_at(text, i, '=')) {
      out += *byte;
      // With the loop's own increment this passes the three characters of "=E9"; an '=' without a
      // valid escape is kept literally below.
      i += 2;
    } else {
      out += c;
    }
  }
}

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Finds the end (one past "?=") of an encoded word starting at i, or npos.
std::size_t encoded_word_end(std::string_view s, std::size_t i) {
  if (s.compare(i, 2, "=?") != 0) return std::string_view::npos;
  std::size_t q1 = s.find('?', i + 2);
  if (q1 == std::string_view::npos || q1 == i + 2) return std::string_view::npos;
  for (std::size_t k = i + 2; k < q1; ++k)
    if (is_lwsp(s[k])) return std::string_view::npos;
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::string_view::npos;
  char enc = s[q1 + 1];
  if (enc != 'q' && enc != 'Q' && enc != 'b' && enc != 'B') return std::string_view::npos;
  // The search starts after the third '?': in "=?utf-8?Q?=41?=" that '?' and the '=' of "=41"
  // would otherwise pass for the end.
  std::size_t close = s.find("?=", q1 + 3);
  if (close == std::string_view::npos) return std::string_view::npos;
  for (std::size_t k = q1 + 3; k < close; ++k)
    if (is_lwsp(s[k])) return std::string_view::npos;
  return close + 2;
}

}  // namespace

bool decode_encoded_word(std::string_view word, std::string& out) {
  if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return false;
  std::size_t q1 = word.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 3 > word.size() - 2 || word[q1 + 2] != '?') return false;
  std::string_view charset = word.substr(2, q1 - 2);
  // Drops a language suffix, so "utf-8*en" is looked up as "utf-8".
  if (auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  char enc = word[q1 + 1];
  std::string_view text = word.substr(q1 + 3, word.size() - 2 - (q1 + 3));
  std::string bytes;
  if (enc == 'b' || enc == 'B') {
    if (!decode_b(text, bytes)) return false;
  } else if (enc == 'q' || enc == 'Q') {
    decode_q(text, bytes);
  } else {
    return false;
  }
  auto decoded = decode_charset(bytes, charset);
  if (!decoded) return false;
  // Appended only after full success, so a failed word leaves out untouched.
  out += *decoded;
  return true;
}

std::string raw_header_bytes_to_text(std::string_view raw) {
  if (text::is_ascii(raw) || text::validate_utf8(raw)) return std::string(raw);
  return decode_windows_1252(raw);
}

std::string decode_header_text(std::string_view raw) {
  if (raw.find("=?") == std::string_view::npos) return raw_header_bytes_to_text(raw);
  std::string out;
  std::size_t i = 0;
  std::size_t plain_start = 0;
  // Once true it stays true: from then on plain_start is the end of a decoded word.
  bool last_was_word = false;
  while (i < raw.size()) {
    std::size_t end = raw[i] == '=' ? encoded_word_end(raw, i) : std::string_view::npos;
    if (end != std::string_view::npos) {
      std::string decoded;
      if (decode_encoded_word(raw.substr(i, end - i), decoded)) {
        std::string_view gap = raw.substr(plain_start, i - plain_start);
        bool gap_blank = true;
        for (char c : gap) gap_blank = gap_blank && is_lwsp(c);
        if (!(last_was_word && gap_blank)) out += raw_header_bytes_to_text(gap);
        out += decoded;
        i = end;
        plain_start = i;
        last_was_word = true;
        continue;
      }
    }
    // A word that fails to decode also lands here, so its characters stay in the pending plain
    // text.
    ++i;
  }
  out += raw_header_bytes_to_text(raw.substr(plain_start));
  return out;
}

}  // namespace halm::mime
