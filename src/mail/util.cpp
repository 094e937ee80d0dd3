/*
 * Provides text helpers for mail handling: UTF-8 scanning and repair, trimming, case folding,
 * Base64 and JSON strings. The functions that step through characters rest on char_len, so they
 * agree on where a character ends and how long a malformed run is. Text decoding is lenient and
 * yields U+FFFD for such a run, whereas Base64 decoding rejects irregular input. The functions
 * keep no state between calls, and those returning a string_view point into their argument, which
 * must outlive the result.
 */
#include "mail/util.h"

#include <algorithm>

namespace halm::mail {

namespace detail {
// Pairs of a character and its lowercase form. They must be sorted by the first element, since
// unicode_lower finds them by binary search.
extern const std::uint32_t kLowerPairs[][2];
extern const unsigned kLowerPairCount;
}  // namespace detail

// Covers the Unicode White_Space set, including the no-break space U+00A0. The zero-width space
// U+200B is not in it and survives trimming.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Length of the valid character at i, or 0 with `bad` set to the length of the
// maximal ill-formed subsequence there.
std::size_t char_len(std::string_view s, std::size_t i, std::size_t& bad) {
  // Reads s[i] unchecked, so i must be below s.size().
  auto b = static_cast<unsigned char>(s[i]);
  bad = 0;
  if (b < 0x80) return 1;
  std::size_t need;
  // These bounds narrow the second byte only. For E0 and F0 they exclude overlong forms, for ED
  // surrogates, and for F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
    // and by F5 and above.
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  if (k == need) return need;
  // The valid prefix is skipped as one unit: for E2 82 41 bad is 2, so "A" is read next as its own
  // character. The value is at least 1, which keeps callers moving forward.
  bad = k;
  return 0;
}

}  // namespace

// Advances i past one character or one malformed run. A genuine U+FFFD and malformed bytes give
// the same return value, so a caller that must tell them apart has to look at the bytes.
char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t bad;
  std::size_t n = char_len(s, i, bad);
  if (n == 0) {
    i += bad;
    return 0xFFFD;
  }
  auto b0 = static_cast<unsigned char>(s[i]);
  char32_t c;
  // The masks strip the marker bits and any sign extension of char. E2 82 AC gives 0x2000 | 0x80 |
  // 0x2C, which is U+20AC.
  if (n == 1) c = b0;
  else if (n == 2) c = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
  else if (n == 3) c = ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  else c = ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  i += n;
  return c;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad;
  while (i < bytes.size()) {
    std::size_t n = char_len(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Puts one U+FFFD in place of a whole malformed run. The output can exceed the reserved size,
// since a lone FF byte grows to three.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad;
  while (i < bytes.size()) {
    std::size_t n = char_len(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Does not check c, so the caller must pass neither a surrogate nor a value above U+10FFFF. U+00E9
// becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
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

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Latin-1 bytes equal their code points. The unsigned cast is needed because a negative char
  // would turn into a huge code point.
  for (char ch : bytes) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

// Cuts between characters, not inside one, and counts a malformed run as a single character.
std::string_view prefix_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) next_char(s, i);
  return s.substr(0, i);
}

std::string_view trim_ws(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    char32_t c = next_char(s, j);
    if (c == 0xFFFD && s.compare(b, 3, "\xEF\xBF\xBD") != 0) break;
    if (!is_white_space(c)) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    // The last character is decoded forward again, and it counts only if it ends exactly at e.
    // Stray trailing bytes thus stop the trimming and are kept.
    std::size_t j = k;
    char32_t c = next_char(s, j);
    if (j != e || !is_white_space(c)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

bool is_blank(std::string_view s) { return trim_ws(s).empty(); }

// Changes only A to Z, regardless of locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string unicode_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += ascii_lower(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = next_char(utf8, i);
    // U+0130 lowers to two code points, "i" plus the combining dot U+0307, which a one-to-one pair
    // cannot express.
    if (c == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    const auto* begin = detail::kLowerPairs;
    const auto* end = detail::kLowerPairs + detail::kLowerPairCount;
    const auto* it = std::lower_bound(begin, end, c, [](const std::uint32_t(&p)[2], char32_t v) {
      return p[0] < v;
    });
    // Without a matching pair the source bytes are copied, so malformed input passes through
    // unchanged and is not replaced.
    if (it != end && (*it)[0] == c) append_utf8(out, (*it)[1]);
    else out.append(utf8.substr(start, i - start));
  }
  return out;
}

bool has_high_byte(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Writes standard Base64 with padding: "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Tolerates no whitespace and no missing padding, so callers strip line breaks first. Empty input
// succeeds with an empty result.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      // "=" counts as padding only in the last two places of the final group. Elsewhere it is an
      // error.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::unexpected(std::string("invalid padding"));
      v[k] = b64_value(c);
      if (v[k] < 0) return std::unexpected("invalid symbol at offset " + std::to_string(i + k));
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    // One "=" removes one output byte, two remove two. "TQ==" decodes to "M", but "TR==" is
    // refused below because its unused bits are not zero.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    // Canonical: the bits dropped by the padding must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return std::unexpected(std::string("invalid padding"));
  }
  return out;
}

// Escapes quotes, backslashes and control characters and copies the rest as is, so the JSON is
// valid UTF-8 only if the text was.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace halm::mail
