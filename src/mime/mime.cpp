/*
 * Splits a raw mail into a flat list of parts and decodes their headers and bodies. parse() copies
 * the input into mail.raw and works through a stack of byte ranges: it reads the headers of each,
 * derives type, charset, disposition and transfer encoding, and for a multipart pushes the ranges
 * found by split_multipart. Parts keep body offsets into mail.raw and name their children by
 * index. Bodies stay encoded until body_bytes undoes the transfer encoding; body_text then
 * converts the charset as well.
 */
#include "mime/mime.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "mime/charset.h"
#include "mime/rfc2047.h"

namespace halm::mime {

namespace {

// Removes one outer pair at most; a lone quote is too short to be a pair.
std::string strip_quotes_once(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// Appends text with every marker-and-two-hex-digits escape undone.
void append_unescaped(std::string& out, std::string_view v, char marker) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto byte = text::hex_escape_at(v, i, marker)) {
      out += *byte;
      // With the loop's own step this passes all three characters. A marker without two hex digits
      // is copied as it stands, so "100%" is unchanged.
      i += 2;
    } else {
      out += v[i];
    }
  }
}

std::string percent_decode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  append_unescaped(out, v, '%');
  return out;
}

struct Delimiter {
  std::size_t pos;   // start of the "--boundary" line
  std::size_t next;  // first byte after its line end
  // Set for "--boundary--", which ends the multipart.
  bool closing;
};

std::optional<Delimiter> find_delimiter(std::string_view raw, std::size_t from, std::size_t end,
                                        std::string_view delim) {
  // Cut at the end only, so positions found in hay are positions in raw too.
  std::string_view hay = raw.substr(0, end);
  std::size_t begin = from;
  while (true) {
    std::size_t k = hay.find(delim, from);
    if (k == std::string_view::npos) return std::nullopt;
    from = k + 1;
    // A delimiter must start a line or stand right where the search began. begin is kept apart
    // from from, which moves on with each rejected match. The first test also prevents a read
    // before raw when k is 0.
    if (k != begin && raw[k - 1] != '\n') continue;
    std::size_t q = k + delim.size();
    bool closing = hay.compare(q, 2, "--") == 0;
    if (closing) q += 2;
    while (q < end && (raw[q] == ' ' || raw[q] == '\t')) ++q;
    // Only blanks may follow the boundary on its line. With boundary ab, the line "--abc" fails
    // all three tests and the search goes on.
    if (q == end) return Delimiter{k, end, closing};
    if (raw[q] == '\n') return Delimiter{k, q + 1, closing};
    if (raw[q] == '\r' && (q + 1 == end || raw[q + 1] == '\n'))
      return Delimiter{k, std::min(q + 2, end), closing};
  }
}

// Returns the ranges between delimiters as start and one-past-end offsets. Text before the first
// delimiter and after the closing one falls in no range. If the closing one is missing, the last
// part runs to end.
std::vector<std::pair<std::size_t, std::size_t>> split_multipart(std::string_view raw, std::size_t begin,
                                                                 std::size_t end, std::string_view boundary) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::string delim = "--";
  delim += boundary;
  auto d = find_delimiter(raw, begin, end, delim);
  while (d && !d->closing) {
    std::size_t start = d->next;
    auto n = find_delimiter(raw, start, end, delim);
    if (!n) {
      ranges.emplace_back(start, end);
      break;
    }
    // In "--b\nhi\r\n--b--" the part starts at 4 and the next delimiter at 8. Stepping back over
    // the line feed and carriage return makes stop 6, which leaves "hi".
    std::size_t stop = n->pos;
    // The line break before a delimiter belongs to the delimiter.
    if (stop > start) {
      --stop;
      if (stop > start && raw[stop - 1] == '\r') --stop;
    }
    ranges.emplace_back(start, stop);
    d = n;
  }
  return ranges;
}

// Content-Type and Content-Disposition alike: the first word of the value in
// lower case, and the parameters after it.
std::string type_and_params(const Header& h, Params& params) {
  std::string value = raw_header_bytes_to_text(h.raw);
  std::string_view v = value;
  // Without a semicolon this is npos: params stays untouched and the substr below takes the whole
  // value.
  std::size_t semi = v.find(';');
  if (semi != std::string_view::npos) params = parse_params(v.substr(semi + 1));
  return text::ascii_lower(text::trim_bytes(v.substr(0, semi)));
}

}  // namespace

// The first match wins. Names are compared exactly, so name must be in lower case, as parse_params
// stores them. The pointer refers into params and lasts only as long as that list is unchanged.
const std::string* find_param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

Params parse_params(std::string_view s) {
  // Plain parameters in order; an RFC 2231 value (name*, name*N, name*N*) is
  // held under its base name at the place of its first piece.
  struct Entry {
    std::string name;
    std::string value;
    bool extended;
  };
  std::vector<Entry> entries;
  // Maps base name to piece index to extended flag and value. The inner map is ordered, so pieces
  // that arrive as *1 before *0 are still joined in the right order.
  std::map<std::string, std::map<unsigned, std::pair<bool, std::string>>> pieces;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ';' || s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i >= s.size()) break;
    std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    if (i >= s.size() || s[i] == ';') continue;  // a bare word carries no value
    std::string name = text::ascii_lower(text::trim_bytes(s.substr(name_start, i - name_start)));
    ++i;  // '='
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      // A semicolon inside quotes does not end the value, and a backslash keeps the next
      // character, even a quote.
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      // An unclosed quote runs to the end of the text. After a closed one, anything up to the next
      // semicolon is dropped.
      if (i < s.size()) ++i;  // closing quote
      while (i < s.size() && s[i] != ';') ++i;
    } else {
      std::size_t vs = i;
      while (i < s.size() && s[i] != ';') ++i;
      value = strip_quotes_once(text::trim_bytes(s.substr(vs, i - vs)));
    }
    // title* is extended piece 0, title*1 is plain piece 1, and title*1* is extended piece 1. A
    // suffix that is no number, as in title*x, leaves ok false and the parameter is stored as a
    // plain one under its full name.
    if (auto star = name.find('*'); star != std::string::npos && star > 0) {
      std::string base = name.substr(0, star);
      std::string_view rest = std::string_view(name).substr(star + 1);
      bool ext = false;
      bool ok = true;
      unsigned index = 0;
      if (rest.empty()) {
        ext = true;
      } else {
        if (rest.back() == '*') {
          ext = true;
          rest.remove_suffix(1);
        }
        // At most four digits, so the conversion below cannot overflow or throw.
        ok = !rest.empty() && rest.size() <= 4;
        for (char c : rest) ok = ok && c >= '0' && c <= '9';
        if (ok) index = static_cast<unsigned>(std::stoul(std::string(rest)));
      }
      if (ok) {
        // Only holds the place in the order; the value is put together from pieces after the loop.
        if (!pieces.contains(base)) entries.push_back({base, {}, true});
        // When an index is repeated, the value seen first stays.
        pieces[base].try_emplace(index, ext, std::move(value));
        continue;
      }
    }
    if (value.find("=?") != std::string::npos) value = decode_header_text(value);
    entries.push_back({std::move(name), std::move(value), false});
  }

  Params out;
  for (auto& e : entries) {
    if (!e.extended) {
      // The plain form gives way to an RFC 2231 form of the same name, whichever came first.
      if (!pieces.contains(e.name)) out.emplace_back(std::move(e.name), std::move(e.value));
      continue;
    }
    std::string charset;
    std::string bytes;
    bool first = true;
    for (auto& [index, piece] : pieces[e.name]) {
      auto& [ext, v] = piece;
      std::string_view val = v;
      // Only the first piece can carry a charset'language' prefix, and only when extended:
      // utf-8'en'a%20b gives charset utf-8 and value "a b". The quotes are looked for before
      // percent decoding, so an escaped %27 is not taken for one.
      if (ext && first) {
        std::size_t q1 = val.find('\'');
        std::size_t q2 = q1 == std::string_view::npos ? q1 : val.find('\'', q1 + 1);
        if (q2 != std::string_view::npos) {
          charset = std::string(val.substr(0, q1));
          val = val.substr(q2 + 1);
        }
      }
      bytes += ext ? percent_decode(val) : std::string(val);
      first = false;
    }
    // The charset is applied to the joined bytes, so a multi-byte character split between two
    // pieces still decodes.
    std::string decoded;
    if (charset.empty()) {
      decoded = raw_header_bytes_to_text(bytes);
    } else if (auto d = decode_charset(bytes, charset)) {
      decoded = std::move(*d);
    } else {
      // An unknown charset does not lose the parameter; its bytes are read as UTF-8 instead.
      decoded = text::lossy_utf8(bytes);
    }
    out.emplace_back(std::move(e.name), std::move(decoded));
  }
  return out;
}

// Returns the first header of that name, without regard to ASCII case or to blanks around the
// stored name. The pointer refers into headers.
const Header* Part::header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::iequals_ascii(text::trim_bytes(h.name), name)) return &h;
  return nullptr;
}

// pos comes in at the start of the part and goes out at the first byte of its body. A blank line
// right at the start means there are no headers.
std::vector<Header> parse_headers(std::string_view data, std::size_t& pos) {
  std::vector<Header> headers;
  if (data.compare(pos, 1, "\n") == 0) {
    ++pos;
    return headers;
  }
  if (data.compare(pos, 2, "\r\n") == 0) {
    pos += 2;
    return headers;
  }
  while (pos < data.size()) {
    std::size_t eol = data.find('\n', pos);
    std::size_t line_end = eol == std::string_view::npos ? data.size() : eol;
    std::size_t next = eol == std::string_view::npos ? data.size() : eol + 1;
    std::string_view line = data.substr(pos, line_end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      pos = next;
      break;
    }
    // A continuation line with no header before it is dropped.
    if (line[0] == ' ' || line[0] == '\t') {
      // Unfolding drops the line break and keeps the blank that starts the line.
      if (!headers.empty()) headers.back().raw.append(line);
      pos = next;
      continue;
    }
    std::size_t colon = line.find(':');
    // pos is not moved, so this line becomes the first of the body.
    if (colon == std::string_view::npos) break;  // not a header: the body starts here
    Header h;
    h.name = text::latin1_to_utf8(line.substr(0, colon));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    h.raw = std::string(v);
    headers.push_back(std::move(h));
    pos = next;
  }
  // Decoding waits until all lines are read, since continuation lines still add to raw.
  for (auto& h : headers) h.value = decode_header_text(h.raw);
  return headers;
}

std::expected<std::string, std::string> decode_base64_mime(std::string_view text) {
  // Four symbols make three bytes, and the extra three leave room for an incomplete last quantum.
  // The resize at the end cuts the string to what was written.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  std::uint32_t acc = 0;
  int n = 0;
  std::size_t i = 0;
  while (i < len) {
    // Whole quads between line breaks go a block at a time.
    if (n == 0) {
      // Allowed only while no symbols are held in acc; otherwise the block would start in the
      // middle of a quantum.
      const std::size_t done = base64::decode_quads(p + i, len - i, o);
      i += done;
      o += done / 4 * 3;
      if (i == len) break;
    }
    const unsigned char c = p[i++];
    // Two symbols hold 12 bits, enough for one byte, and three hold 18, enough for two; the
    // leftover bits are dropped. TQ== puts 19 * 64 + 16 = 1232 in acc, and shifting right by 4
    // gives 77, the letter M. The second = finds n at 0 and does nothing.
    if (c == '=') {
      // Padding ends the current quantum; a further quantum may follow.
      if (n == 2) {
        *o++ = static_cast<unsigned char>((acc >> 4) & 0xFF);
      } else if (n == 3) {
        *o++ = static_cast<unsigned char>((acc >> 10) & 0xFF);
        *o++ = static_cast<unsigned char>((acc >> 2) & 0xFF);
      } else if (n == 1) {
        return std::unexpected(std::string("base64 quantum of a single symbol before padding"));
      }
      acc = 0;
      n = 0;
      continue;
    }
    const int v = base64::symbol_value(c);
    if (v < 0) continue;  // line breaks, blanks and stray bytes are skipped, as mail readers do
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      *o++ = static_cast<unsigned char>((acc >> 16) & 0xFF);
      *o++ = static_cast<unsigned char>((acc >> 8) & 0xFF);
      *o++ = static_cast<unsigned char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // Missing padding is accepted after two or three symbols, but one symbol has only 6 bits and
  // cannot make a byte.
  if (n == 1) return std::unexpected(std::string("base64 text ends with a single dangling symbol"));
  if (n == 2) *o++ = static_cast<unsigned char>((acc >> 4) & 0xFF);
  if (n == 3) {
    *o++ = static_cast<unsigned char>((acc >> 10) & 0xFF);
    *o++ = static_cast<unsigned char>((acc >> 2) & 0xFF);
  }
  out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

std::string decode_quoted_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The test is <= so that text ending in a line feed gets one last, empty round, which leaves
  // through the has_eol check.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    bool has_eol = eol != std::string_view::npos;
    std::size_t line_end = has_eol ? eol : text.size();
    std::string_view ending = has_eol ? std::string_view("\n") : std::string_view();
    std::string_view line = text.substr(pos, line_end - pos);
    if (has_eol && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ending = "\r\n";
    }
    // Blanks at a line end may have been added in transit.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Tested after trailing blanks are gone, so "= " at a line end is still a soft break. A soft
    // break joins lines: "foo=" and "bar" give "foobar".
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    // Unescaping comes after the blanks are cut, so a final blank written as =20 survives.
    append_unescaped(out, line, '=');
    if (!soft) out.append(ending);
    if (!has_eol) break;
    pos = eol + 1;
  }
  return out;
}

// An encoding other than these two, or none, passes the bytes through unchanged. The names match
// because parse() stores them in lower case. Only base64 can fail.
std::expected<std::string, std::string> ParsedMail::body_bytes(const Part& p) const {
  std::string_view body = encoded_body(p);
  if (p.transfer_encoding == "base64") return decode_base64_mime(body);
  if (p.transfer_encoding == "quoted-printable") return decode_quoted_printable(body);
  return std::string(body);
}

std::expected<std::string, std::string> ParsedMail::body_text(const Part& p) const {
  auto bytes = body_bytes(p);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_charset(*bytes, p.charset);
}

std::expected<ParsedMail, std::string> parse(std::string_view raw) {
  ParsedMail mail;
  mail.raw = std::string(raw);
  // Views the copy, not the argument, because the part offsets must fit mail.raw.
  std::string_view data = mail.raw;

  struct Work {
    std::size_t begin, end;
    std::uint32_t depth;
    bool in_digest;
    std::size_t parent;
  };
  std::vector<Work> stack{{0, data.size(), 0, false, std::string::npos}};
  while (!stack.empty()) {
    Work w = stack.back();
    stack.pop_back();
    std::size_t index = mail.parts.size();
    // Parents are held by index because adding a part may move the whole vector. For the same
    // reason p below is good only until the next round adds one.
    if (w.parent != std::string::npos) mail.parts[w.parent].children.push_back(index);
    mail.parts.emplace_back();
    Part& p = mail.parts.back();
    p.depth = w.depth;

    // Cut at the end of the part, so headers with no blank line after them cannot run into the
    // next part, while positions still count from the start of the mail.
    std::string_view range = data.substr(0, w.end);
    std::size_t pos = w.begin;
    p.headers = parse_headers(range, pos);
    p.body_begin = pos;
    p.body_end = w.end;

    if (const Header* ct = p.header("Content-Type")) {
      p.mimetype = type_and_params(*ct, p.ctype_params);
    } else {
      // Without a Content-Type, a part of a multipart/digest counts as a message and any other as
      // plain text.
      p.mimetype = w.in_digest ? "message/rfc822" : "text/plain";
    }
    const std::string* cs = find_param(p.ctype_params, "charset");
    p.charset = cs ? *cs : "us-ascii";
    if (const Header* cd = p.header("Content-Disposition")) {
      p.disposition = type_and_params(*cd, p.disposition_params);
    } else {
      p.disposition = "inline";
    }
    if (const Header* te = p.header("Content-Transfer-Encoding"))
      p.transfer_encoding = text::ascii_lower(text::trim_bytes(te->value));

    const std::string* boundary = find_param(p.ctype_params, "boundary");
    // Only multiparts are opened; an attached message stays a single part. A multipart without a
    // boundary parameter, or whose delimiter is not found, also stays without children.
    if (!p.mimetype.starts_with("multipart/") || boundary == nullptr) continue;
    auto ranges = split_multipart(data, p.body_begin, p.body_end, *boundary);
    if (ranges.empty()) continue;
    // Checked only when there are children to add, so a part may sit at kMaxDepth itself but may
    // not contain others.
    if (w.depth + 1 > kMaxDepth)
      return std::unexpected(fmt::format("MIME parts nested deeper than {} levels", kMaxDepth));
    bool digest = p.mimetype == "multipart/digest";
    // Pushed in reverse because the stack hands back the last one first. Parts and child lists
    // thus follow the order of the mail, with each parent before its children.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
      stack.push_back({it->first, it->second, w.depth + 1, digest, index});
  }
  return mail;
}

}  // namespace halm::mime
