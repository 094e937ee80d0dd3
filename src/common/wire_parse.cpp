// The strict JSON reader. Its messages and the positions they carry follow the
// reader the page's peers use, so a malformed document is refused with the same
// text on either side: an error either points at the byte just read ("at") or
// at the byte that was only looked at ("peek", one further).
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "common/text.h"
#include "common/wire.h"
#include "common/wire_source.h"

namespace halm::wire {

LineColumn line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

namespace {

constexpr int kDepthBudget = 128;

struct Failure {
  const char* message;
  std::size_t offset;
};

class Parser {
 public:
  Parser(std::string_view text, bool record) : s_(text), record_(record) {}

  std::expected<SourceDoc, ParseError> run() {
    auto p = run_partial();
    if (p.error) return std::unexpected(std::move(*p.error));
    return std::move(p.doc);
  }

  PartialSourceDoc run_partial() {
    PartialSourceDoc out;
    if (record_) out.doc.root.start = kNotStarted;
    if (!value(out.doc.value, record_ ? &out.doc.root : nullptr)) {
      out.error = error();
      out.tree = record_ && is_container_start(out.doc.root);
      return out;
    }
    out.tree = record_;
    skip_ws();
    if (i_ < s_.size()) {
      fail_peek("trailing characters");
      out.error = error();
    }
    return out;
  }

 private:
  std::string_view s_;
  bool record_;
  std::size_t i_ = 0;
  int depth_ = kDepthBudget;
  Failure failure_{nullptr, 0};
  // The elements and members read so far of the arrays and objects still open,
  // innermost last: each container is built once, at its final size, when it
  // closes, instead of growing while it is read.
  std::vector<Value> open_items_;
  std::vector<Member> open_members_;

  static constexpr std::size_t kNotStarted = static_cast<std::size_t>(-1);

  ParseError error() const {
    auto lc = line_column(s_, failure_.offset);
    return ParseError{fmt_message(failure_.message, lc), lc.line, lc.column, failure_.offset};
  }

  // Whether a value that failed had begun as an array or object: its partial
  // content is kept, while a scalar cut short is dropped.
  bool is_container_start(const SourceNode& n) const {
    return n.start != kNotStarted && n.start < s_.size() && (s_[n.start] == '[' || s_[n.start] == '{');
  }

  // Whether a value cut short stays in its container: an array or object does,
  // with what it read; a scalar does not.
  bool kept(const SourceNode* kid) const { return kid && is_container_start(*kid); }

  // Moves what a container read, from `base` on, out of the open entries into
  // the container itself.
  template <class Entry>
  static std::vector<Entry> take(std::vector<Entry>& open, std::size_t base) {
    std::vector<Entry> items(std::make_move_iterator(open.begin() + base), std::make_move_iterator(open.end()));
    open.erase(open.begin() + base, open.end());
    return items;
  }

  // Closes a container at the failure: what was read so far stays, the rest is
  // cut at the error's offset.
  template <class Entry>
  bool cut(Value& out, SourceNode* node, std::vector<Entry>& open, std::size_t base) {
    auto items = take(open, base);
    if (node) {
      out = Value(std::move(items));
      node->end = failure_.offset;
    }
    return false;
  }
  static std::string fmt_message(const char* m, LineColumn lc) {
    return std::string(m) + " at line " + std::to_string(lc.line) + " column " + std::to_string(lc.column);
  }

  bool fail_at(const char* m) {
    failure_ = {m, i_};
    return false;
  }
  bool fail_peek(const char* m) {
    failure_ = {m, std::min(s_.size(), i_ + 1)};
    return false;
  }

  bool eof() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
      else break;
    }
  }

  bool value(Value& out, SourceNode* node) {
    skip_ws();
    if (eof()) return fail_peek("EOF while parsing a value");
    if (node) node->start = i_;
    bool ok = false;
    switch (peek()) {
      case 'n': ++i_; ok = ident("ull"); out = Value(); break;
      case 't': ++i_; ok = ident("rue"); out = Value(true); break;
      case 'f': ++i_; ok = ident("alse"); out = Value(false); break;
      case '-': ++i_; ok = number(out, false); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': ok = number(out, true); break;
      case '"':
        ++i_;
        ok = string(out.v.emplace<std::string>());
        break;
      case '[': ok = array(out, node); break;
      case '{': ok = object(out, node); break;
      default: return fail_peek("expected value");
    }
    if (ok && node) node->end = i_;
    return ok;
  }

  bool ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (eof()) return fail_at("EOF while parsing a value");
      char c = s_[i_++];
      if (c != *p) return fail_at("expected ident");
    }
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // i_ is at the first digit (after any '-').
  bool number(Value& out, bool positive) {
    const std::size_t begin = positive ? i_ : i_ - 1;
    if (eof()) return fail_at("EOF while parsing a value");
    unsigned char c = s_[i_++];
    if (c == '0') {
      if (!eof() && digit(peek())) return fail_peek("invalid number");
    } else if (digit(c)) {
      while (!eof() && digit(peek())) ++i_;
    } else {
      return fail_at("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      std::size_t first = i_;
      while (!eof() && digit(peek())) ++i_;
      if (i_ == first) {
        if (!eof()) return fail_peek("invalid number");
        return fail_peek("EOF while parsing a value");
      }
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      const bool zero_mantissa = s_.substr(begin, i_ - begin).find_first_of("123456789") == std::string_view::npos;
      ++i_;
      bool negative_exp = false;
      if (!eof() && (peek() == '+' || peek() == '-')) negative_exp = s_[i_++] == '-';
      if (eof()) return fail_at("EOF while parsing a value");
      unsigned char d = s_[i_++];
      if (!digit(d)) return fail_at("invalid number");
      // The exponent is gathered as a 32-bit number; the digit that overflows
      // it settles a growing non-zero value as out of range right there.
      std::int32_t exp = d - '0';
      bool exp_overflow = false;
      while (!eof() && digit(peek())) {
        const int next = s_[i_++] - '0';
        if (exp_overflow) continue;
        if (exp > (INT32_MAX - next) / 10) {
          if (!zero_mantissa && !negative_exp) return fail_at("number out of range");
          exp_overflow = true;
          continue;
        }
        exp = exp * 10 + next;
      }
    }
    std::string_view tok = s_.substr(begin, i_ - begin);
    if (!is_float) {
      std::string_view digits = positive ? tok : tok.substr(1);
      std::uint64_t u = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (r.ec == std::errc{}) {
        if (positive) {
          out = Value(u);
          return true;
        }
        // "-0" and negatives below the signed range become floats.
        if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          out = Value(static_cast<std::int64_t>(0 - u));
          return true;
        }
      }
    }
    return to_double(tok, out);
  }

  bool to_double(std::string_view tok, Value& out) {
    double d = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (r.ec == std::errc{}) {
      out = Value(d);
      return true;
    }
    // Out of range: overflow is refused, underflow reads as zero.
    if (overflows(tok)) return fail_at("number out of range");
    out = Value(tok.front() == '-' ? -0.0 : 0.0);
    return true;
  }

  // True when the number is at least 1 in magnitude (so out of range means
  // too large rather than too small).
  static bool overflows(std::string_view tok) {
    std::size_t k = tok.front() == '-' ? 1 : 0;
    long long magnitude = 0;  // value lies in [10^(m-1), 10^m)
    bool seen = false, after_point = false;
    long long frac_pos = 0;
    for (; k < tok.size() && tok[k] != 'e' && tok[k] != 'E'; ++k) {
      char c = tok[k];
      if (c == '.') {
        after_point = true;
        continue;
      }
      if (after_point) ++frac_pos;
      if (!seen && c != '0') {
        seen = true;
        magnitude = after_point ? 1 - frac_pos : 1;
      } else if (seen && !after_point) {
        ++magnitude;
      }
    }
    if (!seen) return false;
    long long exp = 0;
    if (k < tok.size()) {
      ++k;
      bool neg = false;
      if (tok[k] == '+' || tok[k] == '-') neg = tok[k++] == '-';
      for (; k < tok.size(); ++k)
        if (exp < 100000000) exp = exp * 10 + (tok[k] - '0');
      if (neg) exp = -exp;
    }
    return magnitude + exp > 0;
  }

  static int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail_at("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hexval(static_cast<unsigned char>(s_[i_ + k]));
      if (h < 0) ok = false;
      v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return fail_at("invalid escape");
    out = v;
    return true;
  }

  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_at("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      text::append_utf8(out, static_cast<char32_t>(n));
      return true;
    }
    if (eof()) return fail_at("EOF while parsing a string");
    if (s_[i_++] != '\\') return fail_at("unexpected end of hex escape");
    if (eof()) return fail_at("EOF while parsing a string");
    if (s_[i_++] != 'u') return fail_at("unexpected end of hex escape");
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_at("lone leading surrogate in hex escape");
    std::uint32_t cp = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    text::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // The bytes that end a run of plain string content: the closing quote, an
  // escape, a control character (refused), and a byte of a multi-byte
  // character (it has the string validated once read).
  static constexpr std::array<bool, 256> kRunEnds = [] {
    std::array<bool, 256> ends{};
    for (int c = 0; c < 0x20; ++c) ends[c] = true;
    for (int c = 0x80; c < 0x100; ++c) ends[c] = true;
    ends['"'] = ends['\\'] = true;
    return ends;
  }();

  std::size_t run_end(std::size_t i) const {
    while (i < s_.size() && !kRunEnds[static_cast<unsigned char>(s_[i])]) ++i;
    return i;
  }

  // i_ is just past the opening quote.
  bool string(std::string& out) {
    std::size_t run = i_;
    bool raw_checked = true;
    for (;;) {
      i_ = run_end(i_);
      if (eof()) return fail_at("EOF while parsing a string");
      unsigned char c = peek();
      if (c >= 0x80) {
        raw_checked = false;
        ++i_;
        continue;
      }
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        ++i_;
        if (!raw_checked && !text::validate_utf8(out)) return fail_at("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        out.append(s_.substr(run, i_ - run));
        ++i_;
        if (eof()) return fail_at("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u':
            if (!unicode_escape(out)) return false;
            break;
          default: return fail_at("invalid escape");
        }
        run = i_;
        continue;
      }
      ++i_;  // a control character
      return fail_at("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool enter() {
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    return true;
  }

  bool array(Value& out, SourceNode* node) {
    const std::size_t base = open_items_.size();
    auto cut_here = [&] { return cut(out, node, open_items_, base); };
    if (!enter()) return cut_here();
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return fail_peek("EOF while parsing a list"), cut_here();
      unsigned char c = peek();
      if (c == ']') break;
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `]`"), cut_here();
        ++i_;
        skip_ws();
        if (eof()) return fail_peek("EOF while parsing a value"), cut_here();
        if (peek() == ']') return fail_peek("trailing comma"), cut_here();
      }
      first = false;
      SourceNode* kid = nullptr;
      if (node) {
        kid = &node->kids.emplace_back();
        kid->start = kNotStarted;
      }
      // Read aside, not in place: the open entries may move while it is read.
      Value item;
      if (!value(item, kid)) {
        if (kept(kid)) open_items_.push_back(std::move(item));
        else if (kid) node->kids.pop_back();
        return cut_here();
      }
      open_items_.push_back(std::move(item));
    }
    ++i_;  // ']'
    ++depth_;
    out.v.emplace<Array>(take(open_items_, base));
    return true;
  }

  bool object(Value& out, SourceNode* node) {
    // Room for the members open at once in a usual request, so it is not regrown.
    if (open_members_.capacity() == 0) open_members_.reserve(16);
    const std::size_t base = open_members_.size();
    auto cut_here = [&] { return cut(out, node, open_members_, base); };
    // A key read without its value is not kept: only whole members count.
    auto drop_key = [&] {
      if (node) node->kids.pop_back();
      return cut_here();
    };
    if (!enter()) return cut_here();
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return fail_peek("EOF while parsing an object"), cut_here();
      unsigned char c = peek();
      if (c == '}') break;
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `}`"), cut_here();
        ++i_;
        skip_ws();
        if (eof()) return fail_peek("EOF while parsing a value"), cut_here();
        c = peek();
      }
      first = false;
      if (c == '}') return fail_peek("trailing comma"), cut_here();
      if (c != '"') return fail_peek("key must be a string"), cut_here();
      ++i_;
      std::string key;
      if (!string(key)) return cut_here();
      SourceNode* kid = nullptr;
      if (node) {
        kid = &node->kids.emplace_back();
        kid->key_end = i_;
        kid->start = kNotStarted;
      }
      skip_ws();
      if (eof()) return fail_peek("EOF while parsing an object"), drop_key();
      if (peek() != ':') return fail_peek("expected `:`"), drop_key();
      ++i_;
      Value member;  // read aside, as an array's item
      if (!value(member, kid)) {
        if (!kept(kid)) return drop_key();
        open_members_.emplace_back(std::move(key), std::move(member));
        return cut_here();
      }
      open_members_.emplace_back(std::move(key), std::move(member));
    }
    ++i_;  // '}'
    ++depth_;
    out.v.emplace<Object>(take(open_members_, base));
    return true;
  }
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) {
  auto doc = Parser(text, false).run();
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(doc->value);
}

std::expected<SourceDoc, ParseError> parse_with_source(std::string_view text) {
  return Parser(text, true).run();
}

PartialSourceDoc parse_with_source_partial(std::string_view text) { return Parser(text, true).run_partial(); }

}  // namespace halm::wire
