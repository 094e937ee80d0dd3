/*
 * Checks, repairs, decodes, escapes and trims UTF-8 text held as raw bytes, along with byte-wise
 * ASCII, percent and hex helpers. Validation rests on check_at, which judges one sequence;
 * valid_run repeats it over a stretch, and validate_utf8 and lossy_utf8 turn its stopping point
 * into an error or a replacement. decode_char runs the same check before next_char, which does the
 * bit work without checking continuation bytes. Cursor functions take an index by reference and
 * move it past what they consumed. The trimming, cutting and line functions answer views into the
 * caller's buffer, so that buffer must outlive the result.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace halm::text {

namespace detail {
// Pairs of first and last code point, both inclusive. debug_escapes searches them by bisection, so
// they must be sorted by first and must not overlap.
extern const std::uint32_t kEscapedRanges[][2];
extern const std::size_t kEscapedRangeCount;
}  // namespace detail

namespace {

// Width of a sequence from its first byte; 0 for bytes that never start one.
int char_width(unsigned char b) {
  if (b < 0x80) return 1;
  // 80..BF are continuation bytes, and C0 and C1 could only begin overlong forms of ASCII.
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  // F4 is the last lead byte because code points end at U+10FFFF.
  if (b < 0xF5) return 4;
  return 0;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the sequence at i. Answers its length when valid; otherwise sets
// err_len to the length of the maximal invalid prefix (1..3) or to 0 when the
// text ends inside a sequence that could still have been valid.
std::size_t check_at(std::string_view v, std::size_t i, std::size_t& err_len) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(v[k]); };
  const unsigned char first = at(i);
  const int w = char_width(first);
  // One bad byte is the default answer, covering a bad lead and a bad second byte. It stays 1 on
  // success too, so callers must test the returned length first.
  err_len = 1;
  if (w == 1) return 1;
  if (w == 0) return 0;
  if (i + 1 >= v.size()) { err_len = 0; return 0; }
  const unsigned char second = at(i + 1);
  if (w == 2) return is_cont(second) ? 2 : 0;
  bool ok2;
  if (w == 3) {
    // The second byte carries the limits the lead cannot express: E0 needs A0 or more, or the
    // value would fit in two bytes, and ED stops at 9F to keep out the surrogates U+D800..U+DFFF.
    ok2 = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
          (first >= 0xE1 && first <= 0xEC && is_cont(second)) ||
          (first == 0xED && second >= 0x80 && second <= 0x9F) ||
          (first >= 0xEE && is_cont(second));
  } else {
    // F0 needs 90 or more, or the value would fit in three bytes; F4 stops at 8F, which is
    // U+10FFFF.
    ok2 = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
          (first >= 0xF1 && first <= 0xF3 && is_cont(second)) ||
          (first == 0xF4 && second >= 0x80 && second <= 0x8F);
  }
  if (!ok2) return 0;
  // Tested only after the second byte has passed, so E0 80 at the end of the text is invalid with
  // length 1, not unfinished.
  if (i + 2 >= v.size()) { err_len = 0; return 0; }
  if (!is_cont(at(i + 2))) { err_len = 2; return 0; }
  if (w == 3) return 3;
  if (i + 3 >= v.size()) { err_len = 0; return 0; }
  if (!is_cont(at(i + 3))) { err_len = 3; return 0; }
  return 4;
}

void append_hex_escape(std::string& out, char32_t c) {
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

// The end of the valid run that starts at i; err_len as check_at leaves it at
// the first byte that does not decode. ASCII, the bulk of most texts, is
// stepped over without the sequence checks.
std::size_t valid_run(std::string_view v, std::size_t i, std::size_t& err_len) {
  while (i < v.size()) {
    std::uint64_t word;
    // Eight bytes are ASCII exactly when none has its top bit set, whatever the byte order. memcpy
    // avoids an unaligned read, and the size test keeps it inside the view.
    if (i + 8 <= v.size() && (std::memcpy(&word, v.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    // Takes single ASCII bytes in the last seven of the text, or in a word that also holds a
    // non-ASCII byte.
    if (static_cast<unsigned char>(v[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = check_at(v, i, err_len);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

std::expected<void, std::string> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t err_len = 0;
    i = valid_run(bytes, i, err_len);
    if (i == bytes.size()) break;
    const std::size_t n = check_at(bytes, i, err_len);
    if (n == 0) {
      // For 61 E2 82 this reports an incomplete sequence from index 1; for 61 FF the line below
      // reports 1 bytes from index 1.
      if (err_len == 0) return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", err_len, i));
    }
    i += n;
  }
  return {};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Each valid run goes out in one piece.
    std::size_t err_len = 0;
    const std::size_t end = valid_run(bytes, i, err_len);
    out.append(bytes.substr(i, end - i));
    i = end;
    if (i == bytes.size()) break;
    // U+FFFD in UTF-8. E2 82 41 has err_len 2, so it becomes one replacement followed by "A".
    out += "\xEF\xBF\xBD";
    // An unfinished sequence at the end is one replacement for all of it.
    i = err_len == 0 ? bytes.size() : i + err_len;
  }
  return out;
}

char32_t next_char(std::string_view v, std::size_t& i) {
  const auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(v[k]); };
  const char32_t first = b(i);
  const int w = char_width(static_cast<unsigned char>(first));
  // Only the lead byte and the remaining length are checked, so the caller must ensure valid
  // continuation bytes and i below the size. A bad lead or a cut sequence consumes one byte.
  if (w <= 1 || i + static_cast<std::size_t>(w) > v.size()) {
    ++i;
    return w == 1 ? first : U'\uFFFD';
  }
  char32_t c;
  // C3 A9 gives (03 << 6) | 29 = E9, that is U+00E9.
  if (w == 2) c = ((first & 0x1F) << 6) | (b(i + 1) & 0x3F);
  else if (w == 3) c = ((first & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  else c = ((first & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += static_cast<std::size_t>(w);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // No range check is made: c must be a Unicode scalar value for the output to be valid UTF-8.
  // U+20AC takes the three-byte branch and gives E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool debug_escapes(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  const auto* begin = detail::kEscapedRanges;
  const auto* end = detail::kEscapedRanges + detail::kEscapedRangeCount;
  // Finds the first range starting after c, so the one before it is the only range that can hold
  // c. If there is none before it, c lies below the whole table.
  const auto* it = std::upper_bound(begin, end, static_cast<std::uint32_t>(c),
                                    [](std::uint32_t v, const std::uint32_t (&r)[2]) { return v < r[0]; });
  if (it == begin) return false;
  --it;
  return c <= (*it)[1];
}

namespace {
// Shared escaping of the two debug forms; `quote` is the delimiter that gets a backslash.
void append_debug_char(std::string& out, char32_t c, char quote) {
  // The short escapes are chosen before the table is asked, so a tab is written as \t and not in
  // hex.
  switch (c) {
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\0': out += "\\0"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  // Only the active delimiter is escaped: an apostrophe stays plain in debug_quote, and a double
  // quote in debug_quote_char.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (debug_escapes(c)) {
    append_hex_escape(out, c);
    return;
  }
  append_utf8(out, c);
}
}  // namespace

std::string debug_quote(std::string_view s) {
  // Invalid bytes cannot reach here from a string type in the original design;
  // treat them through the lossy view so the output stays valid UTF-8.
  const std::string owned = validate_utf8(s) ? std::string(s) : lossy_utf8(s);
  std::string out = "\"";
  // next_char is enough here because owned is valid UTF-8 whichever way it was made.
  std::size_t i = 0;
  while (i < owned.size()) append_debug_char(out, next_char(owned, i), '"');
  out += '"';
  return out;
}

std::string debug_quote_char(char32_t c) {
  std::string out = "'";
  append_debug_char(out, c, '\'');
  out += '\'';
  return out;
}

bool is_white_space(char32_t c) {
  // These are code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes, so text must
  // be decoded before it is tested here.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Both ends step by decode_char units, so bytes that are not UTF-8 read as
// U+FFFD (never white space) instead of being decoded into a look-alike.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(decode_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    std::size_t j = start;
    const char32_t c = decode_char(s, j);
    // The unit found must end exactly at end. In 20 80 the walk back reaches the space, which
    // decodes to one byte only; without the first test the stray 80 would be trimmed with it.
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_bytes(s); }

bool is_char_boundary(std::string_view s, std::size_t i) {
  // Both ends of the text count as boundaries, and an index past the end does not.
  if (i == 0 || i >= s.size()) return i <= s.size();
  return !is_cont(static_cast<unsigned char>(s[i]));
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return i;
}

// With "a" followed by C3 A9 and a limit of 2, index 2 is a continuation byte, so the cut falls
// back to 1 and leaves "a".
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

char32_t decode_char(std::string_view bytes, std::size_t& i) {
  std::size_t err_len = 0;
  // i must be below the size. Every outcome moves i forward by at least one byte, which is what
  // lets the loops built on this end.
  const std::size_t n = check_at(bytes, i, err_len);
  if (n == 0) {
    // An unfinished sequence at the end is one unit for all of it.
    i = err_len == 0 ? bytes.size() : i + err_len;
    return U'\uFFFD';
  }
  return next_char(bytes, i);
}

std::string_view trim_bytes(std::string_view bytes) {
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t j = begin;
    if (!is_white_space(decode_char(bytes, j))) break;
    begin = j;
  }
  std::size_t end = bytes.size();
  // The backward pass stops at begin, so text that is all white space gives an empty view.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_cont(static_cast<unsigned char>(bytes[start]))) --start;
    std::size_t j = start;
    const char32_t c = decode_char(bytes, j);
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return bytes.substr(begin, end - begin);
}

std::string_view prefix_chars(std::string_view bytes, std::size_t max_chars) {
  std::size_t i = 0;
  // An invalid sequence counts as one character, the same unit that lossy_utf8 replaces.
  for (std::size_t n = 0; n < max_chars && i < bytes.size(); ++n) decode_char(bytes, i);
  return bytes.substr(0, i);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A Latin-1 byte equals its code point, so E9 becomes C3 A9. Without the unsigned cast a
  // negative char would widen to a huge value.
  for (const char ch : bytes) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

bool is_ascii(std::string_view bytes) {
  return std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t lf = text.find('\n', pos);
  // The last line, having no line feed, keeps a trailing carriage return. An empty line and the
  // end of text both answer an empty view, so callers should test pos against the size before
  // calling; pos must not exceed it.
  if (lf == std::string_view::npos) {
    std::string_view line = text.substr(pos);
    pos = text.size();
    return line;
  }
  std::string_view line = text.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

// Bytes outside A..Z, including those of multi-byte UTF-8, pass unchanged, whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string percent_encode(std::string_view bytes, std::string_view also_plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output characters per byte is the worst case, so the string does not grow again.
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    // also_plain is matched byte by byte: "/" stays as it is when listed there and otherwise
    // becomes %2F.
    if (unreserved || also_plain.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Equal sizes are also what keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<char> hex_escape_at(std::string_view s, std::size_t i, char marker) {
  // The marker and both digits must lie inside s. For "%41" at 0 the digits are 4 and 1, giving 4
  // * 16 + 1 = 65, "A".
  if (i + 2 >= s.size() || s[i] != marker) return std::nullopt;
  const int hi = hex_digit_value(s[i + 1]);
  const int lo = hex_digit_value(s[i + 2]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<char>(hi * 16 + lo);
}

}  // namespace halm::text
