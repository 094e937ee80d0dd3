/*
 * Turns one server response into values and records, and checks and quotes what the client sends
 * back. The read functions split off the first words to see whether a response is theirs and
 * answer nullopt if it is not. FETCH, SEARCH and LIST then pass the rest to parse_values, where a
 * Cursor walks the text pieces and literals and builds a tree of Nodes, from which the record is
 * filled by position or item name. Nothing is kept between calls, so responses can be read in
 * whatever order they arrive.
 */
#include "email/imap_wire.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/text.h"
#include "storage/migrations.h"

namespace halm::email::imap {

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty() || s.front() == '+') return std::nullopt;  // digits only on the wire
  return storage::parse_u32_decimal(s);
}

namespace {

// Walks the pieces of a response token by token.
class Cursor {
 public:
  // Keeps a reference, so the response must outlive the cursor. It must also have at least one
  // text piece, which parse_values and head_words check before they build one.
  explicit Cursor(const Response& r) : r_(r) {}

  bool at_end() {
    skip_spaces();
    return piece_ == r_.text.size() - 1 && pos_ >= cur().size();
  }

  // The next value; `depth` bounds list nesting.
  std::expected<Node, std::string> value(std::size_t depth = 0) {
    skip_spaces();
    if (at_piece_end()) {
      // literal() moves to the next piece itself, so running out of text with pieces left means
      // this piece did not end in an announcement.
      if (piece_ + 1 < r_.text.size()) return std::unexpected("literal without announcement");
      return std::unexpected("unexpected end of response");
    }
    const char c = cur()[pos_];
    if (c == '(') {
      // Bounds the recursion on server input: the outermost list has depth 0, so 64 nested lists
      // pass and the 65th fails.
      if (depth >= kMaxDepth) return std::unexpected("lists nested too deeply");
      ++pos_;
      Node n;
      n.kind = Node::Kind::List;
      for (;;) {
        skip_spaces();
        // Only the last piece can end a list early. At the end of an earlier piece the loop goes
        // on to value(), which reports the missing announcement.
        if (at_piece_end() && piece_ + 1 >= r_.text.size()) return std::unexpected("unterminated list");
        if (!at_piece_end() && cur()[pos_] == ')') {
          ++pos_;
          return n;
        }
        auto kid = value(depth + 1);
        if (!kid) return kid;
        n.kids.push_back(std::move(*kid));
      }
    }
    if (c == ')') return std::unexpected("unexpected ')'");
    if (c == '"') return quoted_string();
    if (c == '{' || (c == '~' && pos_ + 1 < cur().size() && cur()[pos_ + 1] == '{')) return literal();
    return atom();
  }

  // The next bare word (up to a blank), for response heads.
  std::optional<std::string> word() {
    // Splits at blanks alone and stays within the current piece, so brackets and parentheses
    // remain part of the word.
    skip_spaces();
    const std::string& s = cur();
    if (pos_ >= s.size()) return std::nullopt;
    std::size_t end = s.find(' ', pos_);
    if (end == std::string::npos) end = s.size();
    std::string w = s.substr(pos_, end - pos_);
    pos_ = end;
    return w;
  }

 private:
  const std::string& cur() const { return r_.text[piece_]; }
  bool at_piece_end() const { return pos_ >= cur().size(); }
  void skip_spaces() {
    while (!at_piece_end() && cur()[pos_] == ' ') ++pos_;
  }

  std::expected<Node, std::string> quoted_string() {
    const std::string& s = cur();
    Node n;
    n.kind = Node::Kind::String;
    ++pos_;
    while (pos_ < s.size()) {
      char c = s[pos_++];
      if (c == '"') return n;
      // A backslash makes the next byte plain text, whatever it is, so an escaped quote does not
      // end the string. A backslash at the end of the piece counts as unterminated.
      if (c == '\\') {
        if (pos_ >= s.size()) break;
        c = s[pos_++];
      }
      n.text.push_back(c);
    }
    return std::unexpected("unterminated quoted string");
  }

  std::expected<Node, std::string> literal() {
    const std::string& s = cur();
    const std::size_t close = s.find('}', pos_);
    // The announcement has to close its piece, because the literal's bytes follow directly.
    // literals[i] belongs after text[i], so one index serves both, and the text needs one more
    // piece than there are literals.
    if (close == std::string::npos || close + 1 != s.size() || piece_ >= r_.literals.size())
      return std::unexpected("malformed literal");
    Node n;
    n.kind = Node::Kind::String;
    n.text = r_.literals[piece_];
    ++piece_;
    pos_ = 0;
    return n;
  }

  std::expected<Node, std::string> atom() {
    const std::string& s = cur();
    const std::size_t start = pos_;
    // Inside brackets, blanks, parentheses and quotes belong to the atom, so BODY[HEADER.FIELDS
    // (FROM)] stays one item name instead of breaking into several values.
    int bracket = 0;
    while (pos_ < s.size()) {
      const char c = s[pos_];
      if (c == '[') ++bracket;
      else if (c == ']') {
        if (bracket > 0) --bracket;
      } else if (bracket == 0 && (c == ' ' || c == '(' || c == ')' || c == '"')) break;
      ++pos_;
    }
    if (bracket != 0) return std::unexpected("unterminated section");
    Node n;
    std::string t = s.substr(start, pos_ - start);
    if (t.empty()) return std::unexpected("empty atom");
    // Returns the node in its default kind, Nil. A quoted "NIL" comes through quoted_string() and
    // remains a string.
    if (text::iequals_ascii(t, "NIL")) return n;
    n.kind = Node::Kind::Atom;
    n.text = std::move(t);
    return n;
  }

  const Response& r_;
  std::size_t piece_ = 0;
  std::size_t pos_ = 0;
};

std::optional<std::string> nstr(const Node& n) { return n.nstring(); }

Address read_address(const Node& n) {
  Address a;
  if (!n.is_list()) return a;
  // An envelope address is name, route, mailbox, host. The route at index 1 is passed over, and
  // fields absent from a short list stay empty.
  if (n.kids.size() > 0) a.name = nstr(n.kids[0]);
  if (n.kids.size() > 2) a.mailbox = nstr(n.kids[2]);
  if (n.kids.size() > 3) a.host = nstr(n.kids[3]);
  return a;
}

Envelope read_envelope(const Node& n) {
  Envelope e;
  // Fields are found by their fixed envelope position: date 0, subject 1, From 2, Message-ID 9. A
  // short envelope leaves the later ones empty instead of failing.
  const auto& k = n.kids;
  if (k.size() > 0) e.date = nstr(k[0]);
  if (k.size() > 1) e.subject = nstr(k[1]);
  if (k.size() > 2 && k[2].is_list()) {
    e.has_from = true;
    for (const auto& a : k[2].kids) e.from.push_back(read_address(a));
  }
  if (k.size() > 9) e.message_id = nstr(k[9]);
  return e;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// nz-number below 2^32, or "*".
bool seq_number(std::string_view s) {
  if (s == "*") return true;
  if (s.empty() || s[0] == '0') return false;
  return parse_u32(s).has_value();
}

}  // namespace

std::optional<std::string> Node::nstring() const {
  if (kind == Kind::String) return text;
  return std::nullopt;
}

std::optional<std::uint64_t> trailing_literal(std::string_view piece) {
  if (piece.empty() || piece.back() != '}') return std::nullopt;
  const std::size_t open = piece.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = piece.substr(open + 1, piece.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // Nineteen digits stay below 10^19, which fits in 64 bits, so the conversion below cannot
  // overflow and its result needs no check. "BODY[] {12}" gives 12, and so does "{12+}". No size
  // limit is applied here.
  if (digits.empty() || digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  std::uint64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

std::expected<std::vector<Node>, std::string> parse_values(const Response& r, std::size_t skip) {
  if (r.text.empty()) return std::unexpected("empty response");
  Cursor c(r);
  for (std::size_t i = 0; i < skip; ++i)
    if (!c.word()) return std::unexpected("short response");
  std::vector<Node> out;
  // One malformed value fails the whole response; the values read before it are dropped.
  while (!c.at_end()) {
    auto v = c.value();
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<std::string> head_words(const Response& r, std::size_t n) {
  std::vector<std::string> out;
  if (r.text.empty()) return out;
  Cursor c(r);
  while (out.size() < n) {
    auto w = c.word();
    if (!w) break;
    out.push_back(std::move(*w));
  }
  return out;
}

std::string text_after_words(const Response& r, std::size_t n) {
  if (r.text.empty()) return {};
  const std::string& s = r.text[0];
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    const std::size_t sp = s.find(' ', pos);
    // Each skipped word must be followed by a blank. With n = 2, "A1 OK done now" gives "done
    // now", while "A1 OK" gives an empty text.
    if (sp == std::string::npos) return {};
    pos = sp;
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  return s.substr(pos);
}

std::optional<std::uint32_t> read_exists(const Response& r) {
  auto w = head_words(r, 3);
  if (w.size() != 3 || w[0] != "*" || !text::iequals_ascii(w[2], "EXISTS")) return std::nullopt;
  return parse_u32(w[1]);
}

std::optional<std::uint32_t> read_uid_validity(const Response& r) {
  auto w = head_words(r, 4);
  if (w.size() != 4 || w[0] != "*" || !text::iequals_ascii(w[1], "OK") || !text::iequals_ascii(w[2], "[UIDVALIDITY"))
    return std::nullopt;
  // The words are split at blanks, so "* OK [UIDVALIDITY 7] ok" has "7]" as its fourth word, and
  // the bracket is cut off before the number is read.
  if (!w[3].ends_with(']')) return std::nullopt;
  return parse_u32(std::string_view(w[3]).substr(0, w[3].size() - 1));
}

std::optional<std::expected<FetchItem, std::string>> read_fetch(const Response& r) {
  auto w = head_words(r, 3);
  // Two layers of result: nullopt means another kind of response, an inner error means a FETCH
  // that could not be read.
  if (w.size() != 3 || w[0] != "*" || !text::iequals_ascii(w[2], "FETCH")) return std::nullopt;
  using R = std::expected<FetchItem, std::string>;
  auto seq = parse_u32(w[1]);
  if (!seq) return R(std::unexpect, "FETCH without a message number");
  auto vals = parse_values(r, 3);
  if (!vals) return R(std::unexpect, "FETCH: " + vals.error());
  if (vals->size() != 1 || !(*vals)[0].is_list()) return R(std::unexpect, "FETCH without its item list");
  FetchItem f;
  f.seq = *seq;
  const auto& kids = (*vals)[0].kids;
  // Items come as name and value pairs. For (UID 7 FLAGS) the loop reads UID and stops before the
  // lone FLAGS, which the size check after the loop reports. Names not handled here are skipped
  // with their value.
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    if (!kids[i].is_atom()) return R(std::unexpect, "FETCH item without a name");
    const std::string name = text::ascii_lower(kids[i].text);
    const Node& v = kids[i + 1];
    if (name == "uid") {
      auto u = v.is_atom() ? parse_u32(v.text) : std::nullopt;
      if (!u) return R(std::unexpect, "FETCH with an unreadable UID");
      f.uid = *u;
    } else if (name == "flags") {
      if (!v.is_list()) return R(std::unexpect, "FETCH with unreadable FLAGS");
      std::vector<std::string> flags;
      for (const auto& fl : v.kids)
        if (fl.is_atom()) flags.push_back(fl.text);
      // An empty list is stored too, so a message without flags differs from a FETCH that carried
      // no FLAGS item.
      f.flags = std::move(flags);
    } else if (name == "envelope") {
      if (v.is_list()) f.envelope = read_envelope(v);
    } else if (name.rfind("body[", 0) == 0 || name.rfind("binary[", 0) == 0 || name == "rfc822") {
      // Matched by prefix, since the name includes its section. RFC822 is compared whole, so
      // RFC822.SIZE is not taken for a body.
      f.has_body = true;
      f.body = v.nstring();
    }
  }
  if (kids.size() % 2 != 0) return R(std::unexpect, "FETCH item without a value");
  return R(std::move(f));
}

std::optional<std::expected<std::vector<std::uint32_t>, std::string>> read_search(const Response& r) {
  auto w = head_words(r, 2);
  if (w.size() < 2 || w[0] != "*" || !text::iequals_ascii(w[1], "SEARCH")) return std::nullopt;
  using R = std::expected<std::vector<std::uint32_t>, std::string>;
  auto vals = parse_values(r, 2);
  if (!vals) return R(std::unexpect, "SEARCH: " + vals.error());
  // A bare "* SEARCH" gives an empty list, meaning no matches, and not nullopt.
  std::vector<std::uint32_t> out;
  for (const auto& v : *vals) {
    if (v.is_list()) continue;  // (MODSEQ n) after the numbers
    auto u = v.is_atom() ? parse_u32(v.text) : std::nullopt;
    if (!u) return R(std::unexpect, "SEARCH with an unreadable number");
    out.push_back(*u);
  }
  return R(std::move(out));
}

std::optional<std::expected<ListEntry, std::string>> read_list(const Response& r) {
  auto w = head_words(r, 2);
  if (w.size() < 2 || w[0] != "*" || !text::iequals_ascii(w[1], "LIST")) return std::nullopt;
  using R = std::expected<ListEntry, std::string>;
  auto vals = parse_values(r, 2);
  if (!vals) return R(std::unexpect, "LIST: " + vals.error());
  if (vals->size() < 3 || !(*vals)[0].is_list()) return R(std::unexpect, "LIST response without attributes");
  ListEntry e;
  for (const auto& a : (*vals)[0].kids)
    if (a.is_atom()) e.attributes.push_back(a.text);
  const Node& d = (*vals)[1];
  if (d.is_string()) e.delimiter = d.text;
  else if (d.kind != Node::Kind::Nil) return R(std::unexpect, "LIST response with an unreadable delimiter");
  const Node& n = (*vals)[2];
  // The name may be an atom, a quoted string or a literal. An unquoted NIL is refused, but a
  // folder sent as "NIL" in quotes is accepted.
  if (n.kind == Node::Kind::List || n.kind == Node::Kind::Nil) return R(std::unexpect, "LIST response without a name");
  e.name = n.text;
  return R(std::move(e));
}

bool valid_sequence_set(std::string_view set) {
  if (set.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = set.find(',', start);
    // Empty items reach seq_number and fail there, so "1,,3" and "1," are refused. "1:*,7" passes,
    // and the ends of a range may come in either order.
    std::string_view item = set.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      if (!seq_number(item)) return false;
    } else if (!seq_number(item.substr(0, colon)) || !seq_number(item.substr(colon + 1))) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// "*" is excluded because it stands for the last message, not for a fixed UID.
bool valid_single_uid(std::string_view uid) { return uid != "*" && seq_number(uid); }

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::expected<Arg, std::string> astring_arg(std::string_view value) {
  // Checked before a form is chosen: a line break inside a quoted string would end the command
  // line early.
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return std::unexpected("a CR, LF or NUL byte cannot be sent");
  // The literal carries the bytes unescaped, since backslashes added there would become part of
  // the value.
  if (!text::is_ascii(value)) return Arg{std::string(value), true};
  return Arg{quoted(value), false};
}

}  // namespace halm::email::imap
