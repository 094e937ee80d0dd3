// Exact JSON writing: string escapes, number forms and the two layouts.
#include <charconv>
#include <cmath>
#include <cstdint>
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

void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default: break;
    }
    if (!esc && c >= 0x20) continue;
    out.append(s.substr(run, i - run));
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    run = i + 1;
  }
  out.append(s.substr(run));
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
  out += '"';
  append_escaped(out, text);
  out += '"';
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
