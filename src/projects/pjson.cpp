/*
 * Reads, checks and writes JSON. parse turns text into a tree of Nodes that carry byte offsets,
 * and from_value builds the same kind of tree from a page value, with kNoPos for the offsets. The
 * read_ functions take typed values out of either tree under a Ctx: with page set their errors
 * have no place, otherwise they hold an offset into the text, which render turns into line and
 * column. Writing goes the other way, from J values, whose leaves are finished JSON text, through
 * compact or pretty. Failures travel back as Err, and the first one ends the work.
 */
#include "projects/pjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/text.h"

namespace halm::projects::pj {

namespace {

// ------------------------------------------------------------------ reading

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::expected<Node, Err> document() {
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (i_ < t_.size()) return std::unexpected(peek_err("trailing characters"));
    return v;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;

  // Two ways to place an error: at() reports the bytes consumed so far, while peek_err() also
  // counts the byte still ahead, capped at the end of the text. For "x", peek_err at offset 0
  // stores 1 and render gives column 1.
  Err at(std::string msg) const { return Err{std::move(msg), i_}; }
  Err peek_err(std::string msg) const { return Err{std::move(msg), std::min(t_.size(), i_ + 1)}; }
  // The unsigned cast keeps bytes from 0x80 up positive, so -1 can only mean the end.
  int peek() const { return i_ < t_.size() ? static_cast<unsigned char>(t_[i_]) : -1; }
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }

  std::expected<Node, Err> value(int depth) {
    skip_ws();
    Node n;
    n.start = i_;
    int c = peek();
    if (c < 0) return std::unexpected(peek_err("EOF while parsing a value"));
    switch (c) {
      case 'n': return ident("null", std::move(n));
      case 't': n.kind = Node::Bool; n.b = true; return ident("true", std::move(n));
      case 'f': n.kind = Node::Bool; n.b = false; return ident("false", std::move(n));
      case '"': {
        ++i_;
        n.kind = Node::String;
        auto s = string_body();
        if (!s) return std::unexpected(s.error());
        n.s = std::move(*s);
        n.end = i_;
        return n;
      }
      case '[': return array(depth, std::move(n));
      case '{': return object(depth, std::move(n));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(std::move(n));
        return std::unexpected(peek_err("expected value"));
    }
  }

  std::expected<Node, Err> ident(std::string_view word, Node n) {
    // Letters are taken one by one, so "nul" ends as EOF and "nulx" as a bad ident, both placed
    // just after the last byte read. What follows the word is left to the caller: a document
    // "nullx" fails there with trailing characters.
    for (char want : word) {
      if (i_ >= t_.size()) return std::unexpected(at("EOF while parsing a value"));
      char got = t_[i_++];
      if (got != want) return std::unexpected(at("expected ident"));
    }
    n.end = i_;
    return n;
  }

  // Checks JSON's number grammar first and converts afterwards, since strtod alone would also
  // accept forms such as "0x10" or "inf".
  std::expected<Node, Err> number(Node n) {
    std::size_t b = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    if (peek() < '0' || peek() > '9') return std::unexpected(at("invalid number"));
    bool is_float = false;
    if (peek() == '0') {
      ++i_;
      if (peek() >= '0' && peek() <= '9') return std::unexpected(peek_err("invalid number"));
    } else {
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == '.') {
      is_float = true;
      ++i_;
      if (peek() < '0' || peek() > '9') return std::unexpected(peek_err("invalid number"));
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (peek() < '0' || peek() > '9') return std::unexpected(peek_err("invalid number"));
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    std::string_view lit = t_.substr(b, i_ - b);
    n.end = i_;
    if (!is_float) {
      std::string_view digits = neg ? lit.substr(1) : lit;
      std::uint64_t u = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      // from_chars fails for 18446744073709551616, one past the uint64 range, and the literal then
      // falls through to the float path.
      if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
        if (!neg) {
          // Int is preferred and UInt is used only above INT64_MAX: 9223372036854775807 becomes
          // Int, 9223372036854775808 becomes UInt. read_i64 and read_u32 rely on this when they
          // refuse a parsed UInt without looking at its size.
          if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
            n.kind = Node::Int;
            n.i = static_cast<std::int64_t>(u);
          } else {
            n.kind = Node::UInt;
            n.u = u;
          }
          return n;
        }
        // "-0" reads as a float, as does anything below the i64 range.
        if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          n.kind = Node::Int;
          // 2^63 does not fit in int64_t, so casting and negating it would not work; INT64_MIN is
          // given directly.
          n.i = u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(u);
          return n;
        }
      }
    }
    std::string owned(lit);
    // strtod needs a terminated string, which a view into the text is not. Overflow such as 1e400
    // gives infinity and is refused; a value too small becomes zero or a denormal and is kept.
    double d = std::strtod(owned.c_str(), nullptr);
    if (std::isinf(d)) return std::unexpected(Err{"number out of range", b + 1});
    n.kind = Node::Float;
    n.f = d;
    return n;
  }

  // Takes four hex digits, most significant first: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233.
  // The index ends after the last digit read, so a bad digit is included in the reported position.
  std::expected<unsigned, Err> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= t_.size()) return std::unexpected(at("EOF while parsing a string"));
      char ch = t_[i_++];
      unsigned d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else return std::unexpected(at("invalid escape"));
      v = v * 16 + d;
    }
    return v;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    // Each range takes one more byte: the lead byte's high bits tell the length, and the following
    // bytes carry six bits each under 0x80. U+00E9 becomes 0xC3 0xA9. string_body passes no
    // surrogates, which UTF-8 does not allow.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // After the opening quote; leaves the index past the closing one.
  std::expected<std::string, Err> string_body() {
    // Bytes from 0x80 up are copied as they stand, without a UTF-8 check. A raw control byte is
    // refused, so a line break inside a string has to be written as an escape.
    std::string out;
    for (;;) {
      if (i_ >= t_.size()) return std::unexpected(at("EOF while parsing a string"));
      unsigned char ch = static_cast<unsigned char>(t_[i_++]);
      if (ch == '"') return out;
      if (ch < 0x20) return std::unexpected(at("control character (\\u0000-\\u001F) found while parsing a string"));
      if (ch != '\\') {
        out += static_cast<char>(ch);
        continue;
      }
      if (i_ >= t_.size()) return std::unexpected(at("EOF while parsing a string"));
      char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          unsigned cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(at("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u')
              return std::unexpected(at("unexpected end of hex escape"));
            i_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(at("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return std::unexpected(at("invalid escape"));
      }
    }
  }

  std::expected<Node, Err> array(int depth, Node n) {
    // The outermost value has depth 0, so 128 nested brackets pass and the 129th is refused.
    // Arrays and objects count together, and the limit bounds the recursion through value().
    if (depth >= 128) return std::unexpected(at("recursion limit exceeded"));
    ++i_;
    n.kind = Node::Array;
    skip_ws();
    if (peek() == ']') {
      ++i_;
      n.end = i_;
      return n;
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      n.items.push_back(std::move(*v));
      skip_ws();
      int c = peek();
      if (c < 0) return std::unexpected(peek_err("EOF while parsing a list"));
      if (c == ']') {
        ++i_;
        n.end = i_;
        return n;
      }
      if (c != ',') return std::unexpected(peek_err("expected `,` or `]`"));
      ++i_;
      skip_ws();
      if (peek() == ']') return std::unexpected(peek_err("trailing comma"));
    }
  }

  std::expected<Node, Err> object(int depth, Node n) {
    if (depth >= 128) return std::unexpected(at("recursion limit exceeded"));
    ++i_;
    n.kind = Node::Object;
    skip_ws();
    if (peek() == '}') {
      ++i_;
      n.end = i_;
      return n;
    }
    for (;;) {
      skip_ws();
      int c = peek();
      if (c < 0) return std::unexpected(peek_err("EOF while parsing an object"));
      if (c != '"') return std::unexpected(peek_err("key must be a string"));
      ++i_;
      auto key = string_body();
      if (!key) return std::unexpected(key.error());
      // Kept for error places only: kend lies just past the key's closing quote, kws at the colon.
      // In {"a" : 1} they are 4 and 5.
      std::size_t kend = i_;
      skip_ws();
      std::size_t kws = i_;
      if (peek() < 0) return std::unexpected(peek_err("EOF while parsing an object"));
      if (peek() != ':') return std::unexpected(peek_err("expected `:`"));
      ++i_;
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      // Duplicate names are kept in text order; read_struct is where a declared name given twice
      // is refused. members, key_end and key_ws grow together and share one index.
      n.members.emplace_back(std::move(*key), std::move(*v));
      n.key_end.push_back(kend);
      n.key_ws.push_back(kws);
      skip_ws();
      c = peek();
      if (c < 0) return std::unexpected(peek_err("EOF while parsing an object"));
      if (c == '}') {
        ++i_;
        n.end = i_;
        return n;
      }
      if (c != ',') return std::unexpected(peek_err("expected `,` or `}`"));
      ++i_;
      skip_ws();
      if (peek() == '}') return std::unexpected(peek_err("trailing comma"));
    }
  }
};

std::size_t skip_ws_from(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
  return i;
}

// Shortest round-trip digits and decimal exponent: value = 0.d1d2.. * 10^exp10... expressed
// as digits with the exponent of the first digit (d1.d2.. * 10^e).
template <class F>
void shortest(F v, std::string& digits, int& e) {
  char buf[64];
  // Scientific form gives one digit before the point, so 12.5 arrives as "1.25e+01" and leaves
  // digits "125" with e = 1. The sign is dropped below; callers write it from signbit. As F keeps
  // its type, a float gets float's shortest digits: 0.1f yields "1", not the long digits of its
  // double value.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  auto epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  e = std::atoi(std::string(s.substr(epos + 1)).c_str());
  digits.clear();
  for (char ch : mant)
    if (ch != '.') digits += ch;
}

}  // namespace

std::expected<Node, Err> parse(std::string_view text) { return Parser(text).document(); }

Node from_value(const wire::Value& v) {
  Node n;
  // A page value has no text behind it, so readers of this tree need a Ctx with page set;
  // otherwise they would use kNoPos as if it were an offset.
  n.start = n.end = kNoPos;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, wire::Null>) {
          n.kind = Node::Null;
        } else if constexpr (std::is_same_v<T, bool>) {
          n.kind = Node::Bool;
          n.b = x;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          n.kind = Node::Int;
          n.i = x;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          n.kind = Node::UInt;
          n.u = x;
        } else if constexpr (std::is_same_v<T, double>) {
          n.kind = Node::Float;
          n.f = x;
        } else if constexpr (std::is_same_v<T, std::string>) {
          n.kind = Node::String;
          n.s = x;
        } else if constexpr (std::is_same_v<T, wire::Array>) {
          n.kind = Node::Array;
          for (const auto& e : x) n.items.push_back(from_value(e));
        } else {
          // The page's objects are maps: one member per name (the last one
          // given), examined in ascending order of the names.
          n.kind = Node::Object;
          std::map<std::string, const wire::Value*> sorted;
          for (const auto& [k, val] : x) sorted[k] = &val;
          for (const auto& [k, val] : sorted) {
            n.members.emplace_back(k, from_value(*val));
            n.key_end.push_back(kNoPos);
            n.key_ws.push_back(kNoPos);
          }
        }
      },
      v.v);
  return n;
}

std::string render(const Err& e, std::string_view text) {
  if (e.idx == kNoPos) return e.msg;
  std::size_t i = std::min(e.idx, text.size());
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k)
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return fmt::format("{} at line {} column {}", e.msg, line, i - line_start);
}

std::string display_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string digits;
  int e = 0;
  shortest(d, digits, e);
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  int n = static_cast<int>(digits.size());
  // e + 1 digits belong before the point. 300 has digits "3", e = 2 and gets two zeros; 12.5 has
  // "125", e = 1 and is cut after "12"; 0.0015 has "15", e = -3 and gets two zeros after "0.". No
  // exponent is written, so 1e300 prints 301 digits before its point.
  if (e >= 0) {
    if (e + 1 >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(e + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(e + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  }
  return out;
}

// Writes the shortest digits that read back as the same float, with a point or an exponent so that
// the number does not look like an integer. Zero is handled apart, which keeps "-0.0".
std::string format_f32(float f) {
  if (!std::isfinite(f)) return "null";
  std::string out = std::signbit(f) ? "-" : "";
  if (f == 0) return out + "0.0";
  std::string digits;
  int e = 0;
  shortest(f, digits, e);
  int length = static_cast<int>(digits.size());
  int kk = e + 1;        // value = 0.digits * 10^kk
  int k = kk - length;   // value = digits * 10^k
  // kk is where the point falls, counted from the first digit. 1500 has digits "15", kk = 4 and k
  // = 2, giving "1500.0"; 12.5 has kk = 2 and k = -1 and takes the next branch. From kk = 14 on
  // the exponent form is used: 1e12 prints "1000000000000.0", 1e13 prints "1e13".
  if (0 <= k && kk <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 13) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-6 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// ------------------------------------------------------------------ member rules

std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Node::Null: return "null";
    case Node::Bool: return fmt::format("boolean `{}`", n.b ? "true" : "false");
    case Node::Int: return fmt::format("integer `{}`", n.i);
    case Node::UInt: return fmt::format("integer `{}`", n.u);
    case Node::Float: return fmt::format("floating point `{}`", display_f64(n.f));
    case Node::String: return fmt::format("string {}", text::debug_quote(n.s));
    case Node::Array: return "sequence";
    case Node::Object: return "map";
  }
  return "value";
}

namespace {
// Where a type error is reported: past a scalar, before a bracket.
std::size_t type_err_idx(const Ctx& c, const Node& n) {
  if (c.page) return kNoPos;
  return (n.kind == Node::Array || n.kind == Node::Object) ? n.start : n.end;
}
}  // namespace

Err invalid_type(const Ctx& c, const Node& n, std::string_view expected) {
  return Err{fmt::format("invalid type: {}, expected {}", unexpected(n), expected), type_err_idx(c, n)};
}

Err invalid_value(const Ctx& c, const Node& n, std::string_view found, std::string_view expected) {
  return Err{fmt::format("invalid value: {}, expected {}", found, expected), c.page ? kNoPos : n.end};
}

std::expected<std::uint32_t, Err> read_u32(const Ctx& c, const Node& n) {
  if (n.kind == Node::Int) {
    if (n.i >= 0 && n.i <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(n.i);
    return std::unexpected(invalid_value(c, n, fmt::format("integer `{}`", n.i), "u32"));
  }
  if (n.kind == Node::UInt) return std::unexpected(invalid_value(c, n, fmt::format("integer `{}`", n.u), "u32"));
  return std::unexpected(invalid_type(c, n, "u32"));
}

std::expected<std::int64_t, Err> read_i64(const Ctx& c, const Node& n) {
  if (n.kind == Node::Int) return n.i;
  if (n.kind == Node::UInt) return std::unexpected(invalid_value(c, n, fmt::format("integer `{}`", n.u), "i64"));
  return std::unexpected(invalid_type(c, n, "i64"));
}

std::expected<std::uint64_t, Err> read_u64(const Ctx& c, const Node& n) {
  if (n.kind == Node::Int) {
    if (n.i >= 0) return static_cast<std::uint64_t>(n.i);
    return std::unexpected(invalid_value(c, n, fmt::format("integer `{}`", n.i), "u64"));
  }
  if (n.kind == Node::UInt) return n.u;
  return std::unexpected(invalid_type(c, n, "u64"));
}

std::expected<float, Err> read_f32(const Ctx& c, const Node& n) {
  float f;
  // Large integers round to a nearby float: 16777217 becomes 16777216.
  if (n.kind == Node::Int) f = static_cast<float>(n.i);
  else if (n.kind == Node::UInt) f = static_cast<float>(n.u);
  else if (n.kind == Node::Float) f = static_cast<float>(n.f);
  else return std::unexpected(invalid_type(c, n, "f32"));
  // A score beyond the float32 range would be written as null, and the file
  // could no longer be read: refuse it here instead.
  if (!std::isfinite(f)) return std::unexpected(invalid_value(c, n, unexpected(n), "f32"));
  return f;
}

std::expected<bool, Err> read_bool(const Ctx& c, const Node& n) {
  if (n.kind == Node::Bool) return n.b;
  return std::unexpected(invalid_type(c, n, "a boolean"));
}

std::expected<std::string, Err> read_string(const Ctx& c, const Node& n) {
  if (n.kind == Node::String) return n.s;
  return std::unexpected(invalid_type(c, n, "a string"));
}

std::expected<std::vector<std::string>, Err> read_string_list(const Ctx& c, const Node& n) {
  if (n.kind != Node::Array) return std::unexpected(invalid_type(c, n, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : n.items) {
    auto s = read_string(c, e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {
std::string variant_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

std::expected<std::size_t, Err> variant_index(std::string_view word, std::span<const std::string_view> names,
                                              std::size_t idx) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == word) return k;
  return std::unexpected(Err{fmt::format("unknown variant `{}`, expected one of {}", word, variant_list(names)), idx});
}
}  // namespace

std::expected<std::size_t, Err> read_enum(const Ctx& c, const Node& n, std::span<const std::string_view> names) {
  // Two spellings are taken: the plain name, "x", or a map with the name as its one key and null
  // as its value, {"x":null}. Both answer the same index.
  if (n.kind == Node::String) return variant_index(n.s, names, c.page ? kNoPos : n.end);
  if (n.kind != Node::Object) {
    if (c.page) return std::unexpected(invalid_type(c, n, "string or map"));
    return std::unexpected(Err{"expected value", std::min(c.text.size(), n.start + 1)});
  }
  if (c.page && n.members.size() != 1)
    return std::unexpected(Err{"invalid value: map, expected map with a single key", kNoPos});
  if (n.members.empty()) return std::unexpected(Err{"expected value", n.end});
  auto k = variant_index(n.members[0].first, names, c.page ? kNoPos : n.key_end[0]);
  if (!k) return k;
  const Node& val = n.members[0].second;
  if (val.kind != Node::Null) return std::unexpected(invalid_type(c, val, "unit"));
  // In this order an unknown name is reported first, then a value other than null, then further
  // members. This last error is placed at the comma after the first member.
  if (n.members.size() > 1) return std::unexpected(Err{"expected value", skip_ws_from(c.text, val.end)});
  return k;
}

std::expected<void, Err> read_struct(const Ctx& c, const Node& n, std::string_view name, std::span<const Field> fields,
                                     const std::function<std::expected<void, Err>(std::size_t, const Node&)>& on_field,
                                     std::vector<bool>& seen) {
  // seen is reset here, so callers need not prepare it. on_field runs as the members are met, so
  // it may already have stored values when a later member fails, and the caller's result is then
  // half filled.
  seen.assign(fields.size(), false);
  if (n.kind == Node::Object) {
    for (std::size_t m = 0; m < n.members.size(); ++m) {
      const auto& [key, val] = n.members[m];
      std::size_t f = 0;
      while (f < fields.size() && fields[f].key != key) ++f;
      if (f == fields.size()) continue;  // undeclared members are skipped
      // A null counts as given, so {"a":null,"a":1} is a duplicate. Trees from from_value cannot
      // fail here, as they hold one member per name.
      if (seen[f]) return std::unexpected(Err{fmt::format("duplicate field `{}`", key), c.page ? kNoPos : n.key_ws[m]});
      seen[f] = true;
      // Null leaves a field of the two optional kinds untouched; for Required and Default fields
      // it goes to on_field like any other value.
      if (val.kind == Node::Null && (fields[f].policy == Policy::Optional || fields[f].policy == Policy::OptionalDefault))
        continue;
      auto r = on_field(f, val);
      if (!r) return r;
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (!seen[f] && fields[f].policy == Policy::Required)
        return std::unexpected(Err{fmt::format("missing field `{}`", fields[f].key), c.page ? kNoPos : n.end});
    return {};
  }
  if (n.kind == Node::Array) {
    // An array gives the fields by position, in the order of fields. When it is too short, only
    // Default and OptionalDefault may be missing; an Optional field has to be there, if only as
    // null, although the object form lets it be left out.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f >= n.items.size()) {
        if (fields[f].policy == Policy::Default || fields[f].policy == Policy::OptionalDefault) continue;
        return std::unexpected(Err{fmt::format("invalid length {}, expected struct {} with {} elements", f, name,
                                               fields.size()),
                                   c.page ? kNoPos : n.end});
      }
      const Node& val = n.items[f];
      if (val.kind == Node::Null && (fields[f].policy == Policy::Optional || fields[f].policy == Policy::OptionalDefault))
        continue;
      seen[f] = true;
      auto r = on_field(f, val);
      if (!r) return r;
    }
    if (n.items.size() > fields.size()) {
      if (c.page)
        return std::unexpected(Err{fmt::format("invalid length {}, expected fewer elements in array", n.items.size()),
                                   kNoPos});
      // Surplus elements are an error, whereas the object form skips undeclared members. The place
      // reported is the first surplus element.
      return std::unexpected(Err{"trailing characters", std::min(c.text.size(), n.items[fields.size()].start + 1)});
    }
    return {};
  }
  return std::unexpected(invalid_type(c, n, fmt::format("struct {}", name)));
}

// ------------------------------------------------------------------ writing

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) out += fmt::format("\\u{:04x}", ch);
        else out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

// Leaves are rendered to JSON text at once and write() copies raw unescaped, so a Raw built
// elsewhere must already be valid JSON.
J J::str(std::string_view s) { return J{Raw, json_string(s), {}, {}}; }
J J::i64(std::int64_t v) { return J{Raw, fmt::format("{}", v), {}, {}}; }
J J::u64(std::uint64_t v) { return J{Raw, fmt::format("{}", v), {}, {}}; }
J J::f32(float v) { return J{Raw, format_f32(v), {}, {}}; }

namespace {
void write(const J& j, std::string& out, int indent, bool pretty) {
  // Called before each element and before the closing bracket, two spaces a level; in compact form
  // it adds nothing. {"a":[1]} becomes five lines, with the 1 indented by four and its closing
  // bracket by two.
  auto nl = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level * 2), ' ');
  };
  switch (j.kind) {
    case J::Raw: out += j.raw; return;
    case J::Arr:
      if (j.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t k = 0; k < j.items.size(); ++k) {
        if (k) out += ',';
        nl(indent + 1);
        write(j.items[k], out, indent + 1, pretty);
      }
      nl(indent);
      out += ']';
      return;
    case J::Obj:
      if (j.members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t k = 0; k < j.members.size(); ++k) {
        if (k) out += ',';
        nl(indent + 1);
        out += json_string(j.members[k].first);
        out += pretty ? ": " : ":";
        write(j.members[k].second, out, indent + 1, pretty);
      }
      nl(indent);
      out += '}';
      return;
  }
}
}  // namespace

std::string compact(const J& j) {
  std::string out;
  write(j, out, 0, false);
  return out;
}

std::string pretty(const J& j) {
  std::string out;
  // No line break follows the last bracket; a caller that wants one at the end has to add it.
  write(j, out, 0, true);
  return out;
}

}  // namespace halm::projects::pj
