#include "email/message_builder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/hash.h"
#include "common/text.h"

namespace halm::email::msg {

namespace {

constexpr std::size_t kFoldAt = 78;

bool is_atext(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// RFC 2045 token character.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

bool valid_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!is_atext(s[i])) {
      return false;
    }
  }
  return true;
}

bool valid_quoted_user(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u >= 0x7F) return false;
    if (s[i] == '\\') {
      if (i + 2 >= s.size()) return false;
      ++i;
    } else if (s[i] == '"') {
      return false;
    }
  }
  return true;
}

bool valid_domain(std::string_view d) {
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
    const std::string_view inner = d.substr(1, d.size() - 2);
    if (inner.empty()) return false;
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
             c == 'v' || c == 'V' || (c >= 'g' && c <= 'z');
    });
  }
  if (d.empty() || d.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = d.find('.', start);
    const std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string unquote(std::string_view s) {
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// Encoded words for `text` (UTF-8), each at most 75 characters.
std::vector<std::string> encoded_words(std::string_view text) {
  std::vector<std::string> out;
  const std::string valid = text::lossy_utf8(text);
  std::string_view rest = valid;
  while (!rest.empty()) {
    std::string_view chunk = text::cut_at_boundary(rest, 45);  // 45 bytes -> 60 base64 characters
    if (chunk.empty()) chunk = rest.substr(0, 1);
    out.push_back("=?utf-8?b?" + base64::encode(chunk) + "?=");
    rest.remove_prefix(chunk.size());
  }
  if (out.empty()) out.push_back("=?utf-8?b?" "?=");  // split: "??=" would read as a trigraph
  return out;
}

bool needs_encoding(std::string_view word) {
  if (word.size() > 76) return true;
  if (word.find("=?") != std::string_view::npos) return true;  // would read as an encoded word
  return std::any_of(word.begin(), word.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u >= 0x7F;
  });
}

// Joins tokens with single blanks, folding before a token that would pass
// the fold column. `line` holds the header's start.
std::string fold(std::string line, const std::vector<std::string>& tokens) {
  std::string out;
  bool first = true;
  for (const auto& t : tokens) {
    // Never before a token of blanks only: a folded line must hold more than white space.
    const bool foldable = t.find_first_not_of(' ') != std::string::npos;
    if (!first && foldable && line.size() + 1 + t.size() > kFoldAt) {
      out += line + "\r\n";
      line = " " + t;
    } else {
      if (!first) line += ' ';
      line += t;
    }
    first = false;
  }
  return out + line + "\r\n";
}

// The tokens of unstructured text: plain words, and runs of words that need
// encoding turned into encoded words (the blanks between them encoded too,
// since blanks between encoded words vanish on decoding).
std::vector<std::string> unstructured_tokens(std::string_view value) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = value.find(' ', start);
    words.emplace_back(value.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  std::vector<std::string> tokens;
  std::string pending_spaces;  // empty words: extra blanks kept before the next plain word
  for (std::size_t i = 0; i < words.size();) {
    if (needs_encoding(words[i])) {
      std::string run = words[i];
      std::size_t j = i + 1;
      while (j < words.size() && needs_encoding(words[j])) run += " " + words[j++];
      if (!pending_spaces.empty()) {
        run = pending_spaces + run;
        pending_spaces.clear();
      }
      for (auto& w : encoded_words(run)) tokens.push_back(std::move(w));
      i = j;
      continue;
    }
    if (words[i].empty() && i + 1 < words.size()) {
      pending_spaces += ' ';
      ++i;
      continue;
    }
    tokens.push_back(pending_spaces + words[i]);
    pending_spaces.clear();
    ++i;
  }
  return tokens;
}

// A display name as a phrase: atoms, a quoted string, or encoded words.
std::string phrase(std::string_view name) {
  const bool ascii_printable = std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
  if (ascii_printable && name.find("=?") == std::string_view::npos && name.size() <= 900) {
    const bool atoms = std::all_of(name.begin(), name.end(), [](char c) { return is_atext(c) || c == ' '; });
    if (atoms && name.front() != ' ' && name.back() != ' ') return std::string(name);
    std::string q = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    return q + "\"";
  }
  std::string out;
  for (const auto& w : encoded_words(name)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string mailbox_text(const Mailbox& m) {
  if (m.name && !m.name->empty()) return phrase(*m.name) + " <" + m.address() + ">";
  return m.address();
}

bool is_simple_filename(std::string_view s) {
  return !s.empty() && s.size() <= 60 && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

bool is_attr_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

// A part body's lines: CR LF and LF end a line; a lone CR stays in its line.
std::vector<std::string_view> body_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
}

bool fits_7bit(std::string_view text) {
  for (auto line : body_lines(text)) {
    if (line.size() > 998) return false;
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u == 0 || u == '\r' || u >= 0x80) return false;
    }
  }
  return true;
}

std::string random_boundary() {
  std::array<unsigned char, 16> r{};
  RAND_bytes(r.data(), static_cast<int>(r.size()));
  return "=_halm_" + hash::hex(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
}

struct EncodedBody {
  std::string cte;
  std::string body;  // CR LF lines, no final line break
};

EncodedBody encode_text(std::string_view text) {
  if (fits_7bit(text)) {
    std::string out;
    bool first = true;
    for (auto line : body_lines(text)) {
      if (!first) out += "\r\n";
      out += line;
      first = false;
    }
    return {"7bit", std::move(out)};
  }
  return {"quoted-printable", quoted_printable(text)};
}

}  // namespace

std::expected<Mailbox, std::string> parse_mailbox(std::string_view src) {
  if (src.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::unexpected(std::string(kInvalidInput));
  const std::string_view s = text::trim(src);
  const auto lts = std::count(s.begin(), s.end(), '<');
  const auto gts = std::count(s.begin(), s.end(), '>');
  Mailbox m;
  std::string_view addr = s;
  if (lts != 0 || gts != 0) {
    const std::size_t lt = s.find('<');
    const std::size_t gt = s.find('>');
    if (lts != 1 || gts != 1 || gt < lt || gt + 1 != s.size()) return std::unexpected(std::string(kUnbalanced));
    std::string_view name = text::trim(s.substr(0, lt));
    addr = text::trim(s.substr(lt + 1, gt - lt - 1));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      m.name = unquote(name);
    } else if (!name.empty()) {
      m.name = std::string(name);
    }
  }
  const std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size())
    return std::unexpected(std::string(kMissingParts));
  const std::string_view user = addr.substr(0, at);
  const std::string_view domain = addr.substr(at + 1);
  // SMTP's limit on a local part (RFC 5321) also keeps every address within a header line.
  if (user.size() > 64 || (!valid_dot_atom(user) && !valid_quoted_user(user)))
    return std::unexpected(std::string(kInvalidUser));
  if (!valid_domain(domain)) return std::unexpected(std::string(kInvalidDomain));
  m.user = std::string(user);
  m.domain = std::string(domain);
  return m;
}

std::string ContentType::render() const {
  std::string out = essence();
  for (const auto& [k, v] : params) {
    out += "; " + k + "=";
    if (is_token(v)) {
      out += v;
    } else {
      out += '"';
      for (char c : v) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += '"';
    }
  }
  return out;
}

std::expected<ContentType, std::string> parse_content_type(std::string_view s) {
  auto bad = [](std::string what) { return std::unexpected("invalid content type: " + std::move(what)); };
  std::size_t i = 0;
  auto token = [&]() {
    const std::size_t start = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    return s.substr(start, i - start);
  };
  auto skip_ws = [&]() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  ContentType ct;
  const std::string_view type = token();
  if (type.empty()) return bad("no type");
  if (i >= s.size() || s[i] != '/') return bad("no subtype");
  ++i;
  const std::string_view sub = token();
  if (sub.empty()) return bad("no subtype");
  ct.type = text::ascii_lower(type);
  ct.subtype = text::ascii_lower(sub);
  for (;;) {
    skip_ws();
    if (i >= s.size()) break;
    if (s[i] != ';') return bad("unexpected character");
    ++i;
    skip_ws();
    if (i >= s.size()) break;  // a trailing ";"
    const std::string_view name = token();
    if (name.empty() || i >= s.size() || s[i] != '=') return bad("malformed parameter");
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size()) c = s[i++];
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t') return bad("control character in a parameter");
        value.push_back(c);
      }
      if (!closed) return bad("unterminated quoted parameter");
    } else {
      value = std::string(token());
      if (value.empty()) return bad("empty parameter value");
    }
    ct.params.emplace_back(text::ascii_lower(name), std::move(value));
  }
  return ct;
}

std::string unstructured_header(std::string_view name, std::string_view value) {
  std::vector<std::string> tokens{""};  // the blank after the colon
  for (auto& t : unstructured_tokens(value)) tokens.push_back(std::move(t));
  return fold(std::string(name) + ":", tokens);
}

std::string address_header(std::string_view name, const std::vector<Mailbox>& boxes) {
  std::vector<std::string> tokens{""};
  for (std::size_t i = 0; i < boxes.size(); ++i) tokens.push_back(mailbox_text(boxes[i]) + (i + 1 < boxes.size() ? "," : ""));
  return fold(std::string(name) + ":", tokens);
}

std::string rfc5322_date(std::time_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string filename_param(std::string_view param, std::string_view filename) {
  if (is_simple_filename(filename)) {
    std::string out = "; " + std::string(param) + "=\"";
    for (char c : filename) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  std::string enc;
  for (char c : filename) {
    if (is_attr_char(c)) enc.push_back(c);
    else enc += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  // Continuations of at most 50 characters, never splitting a %XX.
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < enc.size()) {
    std::size_t n = std::min<std::size_t>(50, enc.size() - i);
    if (i + n < enc.size()) {
      if (n >= 1 && enc[i + n - 1] == '%') n -= 1;
      else if (n >= 2 && enc[i + n - 2] == '%') n -= 2;
    }
    pieces.push_back(enc.substr(i, n));
    i += n;
  }
  std::string out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    out += ";\r\n " + std::string(param) + "*" + std::to_string(k) + "*=" + (k == 0 ? "utf-8''" : "") + pieces[k];
  }
  return out;
}

std::string quoted_printable(std::string_view text) {
  std::string out;
  const auto lines = body_lines(text);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const std::string_view line = lines[li];
    std::string cur;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto u = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string enc;
      if ((u >= 33 && u <= 126 && u != '=') || ((u == ' ' || u == '\t') && !last)) enc.push_back(static_cast<char>(u));
      else enc = fmt::format("={:02X}", u);
      if (cur.size() + enc.size() > 75) {  // 75 + the soft break's "=" = 76
        out += cur + "=\r\n";
        cur.clear();
      }
      cur += enc;
    }
    out += cur;
    if (li + 1 < lines.size()) out += "\r\n";
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  const std::string b = base64::encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(b, i, 76);
  }
  return out;
}

std::expected<Rendered, std::string> MessageBuilder::finish(std::time_t now) const {
  Rendered r;
  if (!from_) return std::unexpected("missing source address, invalid envelope");
  r.envelope.sender = from_->address();
  for (const auto* list : {&to_, &cc_, &bcc_})
    for (const auto& m : *list) r.envelope.recipients.push_back(m.address());
  if (r.envelope.recipients.empty()) return std::unexpected(std::string(kNoRecipient));

  // Replies thread on it, and the Sent copy is the same message: clients match the two by it.
  std::array<unsigned char, 16> id{};
  RAND_bytes(id.data(), static_cast<int>(id.size()));
  r.message_id = "<" + hash::hex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())) + "@" +
                 from_->domain + ">";
  std::string& out = r.bytes;
  out += "Date: " + rfc5322_date(now) + "\r\n";
  out += "Message-ID: " + r.message_id + "\r\n";
  out += address_header("From", {*from_});
  if (!to_.empty()) out += address_header("To", to_);
  if (!cc_.empty()) out += address_header("Cc", cc_);
  out += unstructured_header("Subject", subject_.value_or(""));
  for (const auto& [name, value] : headers_) out += unstructured_header(name, value);
  out += "MIME-Version: 1.0\r\n";

  if (attachments_.empty()) {
    EncodedBody b = encode_text(body_.text);
    out += "Content-Type: " + body_.content_type + "\r\n";
    out += "Content-Transfer-Encoding: " + b.cte + "\r\n\r\n";
    out += b.body + "\r\n";
    return r;
  }

  struct Part {
    std::string head;
    std::string body;
  };
  std::vector<Part> parts;
  {
    EncodedBody b = encode_text(body_.text);
    parts.push_back({"Content-Type: " + body_.content_type + "\r\nContent-Transfer-Encoding: " + b.cte + "\r\n",
                     std::move(b.body)});
  }
  for (const auto& a : attachments_) {
    Part p;
    p.head = "Content-Type: " + a.type.render() + filename_param("name", a.filename) + "\r\n";
    p.head += "Content-Disposition: attachment" + filename_param("filename", a.filename) + "\r\n";
    p.head += "Content-Transfer-Encoding: base64\r\n";
    p.body = base64_lines(a.bytes);
    parts.push_back(std::move(p));
  }
  std::string boundary;
  for (;;) {
    boundary = random_boundary();
    const bool clash = std::any_of(parts.begin(), parts.end(),
                                   [&](const Part& p) { return p.body.find(boundary) != std::string::npos; });
    if (!clash) break;
  }
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n" + p.head + "\r\n" + p.body + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return r;
}

}  // namespace halm::email::msg
