// Exact JSON writing: string escapes, number forms and the two layouts.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/text.h"
#include "common/wire.h"

namespace halm::wire {

namespace {

// Shortest round-trip digits of a finite non-zero value and its decimal
// exponent kk, so that the value is 0.DIGITS x 10^kk.
template <class F>
void shortest(F f, std::string& digits, int& kk) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  kk = exp + 1;
}

// The layout of the shortest-digit writer: plain decimals while the point
// stays within `hi` digits and fewer than `-lo` zeros follow it, else exponent
// form ("1e16", "1.5e-7").
template <class F>
std::string layout(F f, int hi, int lo) {
  if (!std::isfinite(f)) return "null";
  std::string out;
  if (std::signbit(f)) out += '-';
  if (f == 0) return out + "0.0";
  std::string d;
  int kk = 0;
  shortest(f, d, kk);
  const int n = static_cast<int>(d.size());
  const int k = kk - n;
  if (k >= 0 && kk <= hi) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= hi) {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk > lo && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d[0];
    if (n > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// For each byte, the letter written after a backslash when JSON text must
// escape it ('u' for the \u00XX form), or 0 when it is written as it is.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

bool needs_escape(char c) { return kEscapes[static_cast<unsigned char>(c)] != 0; }

// Runs of bytes that need no escape are copied whole: most texts are one run.
void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !needs_escape(*p)) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char letter = kEscapes[c];
    if (letter == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
    } else {
      const char e[2] = {'\\', letter};
      out.append(e, sizeof e);
    }
  }
}

void write_value(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<X, double>) {
          out += format_f64(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          append_json_string(out, x);
        } else if constexpr (std::is_same_v<X, Array>) {
          out += '[';
          bool first = true;
          for (const auto& e : x) {
            if (!first) out += ',';
            first = false;
            if (indent) newline(level + 1);
            write_value(out, e, indent, level + 1);
          }
          if (indent && !x.empty()) newline(level);
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out += ',';
            first = false;
            if (indent) newline(level + 1);
            append_json_string(out, k);
            out += indent ? ": " : ":";
            write_value(out, e, indent, level + 1);
          }
          if (indent && !x.empty()) newline(level);
          out += '}';
        }
      },
      v.v);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (std::none_of(text.begin(), text.end(), needs_escape)) {
    // The usual text, nothing to escape: written with its quotes in one step.
    // (`size`, not the size handed to the callback: this library may hand over
    // the grown capacity instead.)
    const std::size_t at = out.size();
    const std::size_t size = at + text.size() + 2;
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, text.data(), text.size());
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

std::string format_f64(double d) { return layout(d, 16, -5); }
std::string format_f32(float f) { return layout(f, 13, -6); }

std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The same shortest form the writer uses: "800.0", "1.5", "1e16", "1e-7".
  return format_f64(d);
}

std::string unexpected(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Null>) return "null";
        else if constexpr (std::is_same_v<X, bool>) return x ? "boolean `true`" : "boolean `false`";
        else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t>)
          return "integer `" + std::to_string(x) + "`";
        else if constexpr (std::is_same_v<X, double>) return "floating point `" + display_float(x) + "`";
        else if constexpr (std::is_same_v<X, std::string>) return "string " + text::debug_quote(x);
        else if constexpr (std::is_same_v<X, Array>) return "sequence";
        else return "map";
      },
      v.v);
}

std::string write_compact(const Value& v) {
  std::string out;
  out.reserve(128);
  write_value(out, v, 0, 0);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  out.reserve(128);
  write_value(out, v, 2, 0);
  return out;
}

}  // namespace halm::wire
