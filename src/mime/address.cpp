/*
 * Parses an address header by recursive descent, after its raw bytes have been turned into text.
 * One Parser walks that text with a single cursor, i_, which the grammar methods share and
 * advance. list() splits at commas and calls address(), which reads a phrase and then looks at the
 * next character to tell a group, an angle address and a bare address apart. For a bare address
 * the cursor goes back and addr_spec() reads the same characters again. An error from a grammar
 * method ends the whole parse, so no partial list comes back.
 */
#include "mime/address.h"

#include "mime/rfc2047.h"

namespace halm::mime {

namespace {

using Err = std::unexpected<std::string>;

// These characters end an atom. The dot is among them, so a.b is read as two words and the callers
// deal with the dot between them.
bool is_special(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
    case '@': case '\\': case ',': case '.': case '"':
      return true;
    default:
      return false;
  }
}

bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up count as atom characters, so UTF-8 letters may stand in a word. The cast
// keeps them from comparing as negative where char is signed.
bool is_atext(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F && !is_special(c);
}

// Both forms are kept because display names are built from text and local parts from raw: "a b"@x
// keeps its quotes in the address.
struct Word {
  std::string text;  // atom as written, or quoted content unescaped
  std::string raw;   // as written (quotes kept)
  bool quoted;
};

// Holds a view of its input, so the string must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Empty elements are passed over, so ",, a@b ," gives one item, and an empty or comment-only
  // value gives an empty list, not an error.
  std::expected<std::vector<AddressItem>, std::string> list() {
    std::vector<AddressItem> items;
    while (true) {
      if (auto r = cfws(); !r) return Err(r.error());
      if (at_end()) break;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      auto item = address();
      if (!item) return Err(item.error());
      items.push_back(std::move(*item));
      if (auto r = cfws(); !r) return Err(r.error());
      if (at_end()) break;
      if (peek() != ',') return Err("unexpected character after an address at offset " + std::to_string(i_));
      ++i_;
    }
    return items;
  }

 private:
  // The test is >= because skipping an escaped pair in a domain literal can leave i_ one past the
  // end.
  bool at_end() const { return i_ >= s_.size(); }
  // Has no bounds check of its own; callers test at_end() first.
  char peek() const { return s_[i_]; }

  std::expected<void, std::string> cfws() {
    while (!at_end()) {
      if (is_wsp(peek())) {
        ++i_;
      } else if (peek() == '(') {
        // Starts at zero because the loop reads the opening parenthesis too. Comments nest, so
        // (a(b)c) is skipped as one, and a backslash takes the next character with it, so \)
        // closes nothing.
        int level = 0;
        while (true) {
          if (at_end()) return Err(std::string("unterminated comment"));
          char c = s_[i_++];
          if (c == '\\') {
            if (at_end()) return Err(std::string("unterminated comment"));
            ++i_;
          } else if (c == '(') {
            ++level;
          } else if (c == ')') {
            if (--level == 0) break;
          }
        }
      } else {
        break;
      }
    }
    return {};
  }

  // Has three outcomes: an error, an empty optional when the next character cannot start a word,
  // or a word. Blanks and comments in front are consumed in each case, so the caller finds the
  // cursor on the deciding character.
  std::expected<std::optional<Word>, std::string> word() {
    if (auto r = cfws(); !r) return Err(r.error());
    if (at_end()) return std::optional<Word>{};
    std::size_t start = i_;
    if (peek() == '"') {
      ++i_;
      std::string text;
      while (true) {
        if (at_end()) return Err(std::string("unterminated quoted string"));
        char c = s_[i_++];
        if (c == '"') break;
        if (c == '\\') {
          if (at_end()) return Err(std::string("unterminated quoted string"));
          c = s_[i_++];
        }
        // Line breaks are left out of text, escaped or not, while the blanks around them stay.
        if (c == '\r' || c == '\n') continue;
        text += c;
      }
      return Word{std::move(text), std::string(s_.substr(start, i_ - start)), true};
    }
    while (!at_end() && is_atext(peek())) ++i_;
    if (i_ == start) return std::optional<Word>{};
    std::string t(s_.substr(start, i_ - start));
    return Word{t, t, false};
  }

  // The words of a phrase, with obsolete dots kept in the text.
  std::expected<std::vector<Word>, std::string> phrase() {
    std::vector<Word> words;
    while (true) {
      auto w = word();
      if (!w) return Err(w.error());
      if (*w) {
        words.push_back(std::move(**w));
        continue;
      }
      // A dot counts only after a word and joins it without a blank: John Q. Public gives John, Q.
      // and Public. A leading dot ends the phrase.
      if (!at_end() && peek() == '.' && !words.empty()) {
        ++i_;
        words.back().text += '.';
        words.back().raw += '.';
        continue;
      }
      return words;
    }
  }

  // Joins before decoding, so that decode_header_text sees neighbouring encoded words together.
  // One blank stands between words, however they were spaced or commented.
  static std::string phrase_text(const std::vector<Word>& words) {
    std::string joined;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (k) joined += ' ';
      joined += words[k].text;
    }
    return decode_header_text(joined);
  }

  // Blanks and comments around the dots are dropped, so "example . com" gives example.com. An atom
  // must follow each dot, so a trailing dot is an error.
  std::expected<std::string, std::string> domain() {
    if (auto r = cfws(); !r) return Err(r.error());
    if (!at_end() && peek() == '[') {
      std::size_t start = i_;
      while (!at_end() && peek() != ']') {
        // Steps over the escaped character, so \] does not end the literal.
        if (peek() == '\\') ++i_;
        ++i_;
      }
      if (at_end()) return Err(std::string("unterminated domain literal"));
      ++i_;
      return std::string(s_.substr(start, i_ - start));
    }
    std::string d;
    while (true) {
      if (auto r = cfws(); !r) return Err(r.error());
      std::size_t start = i_;
      while (!at_end() && is_atext(peek())) ++i_;
      if (i_ == start) return Err("domain expected at offset " + std::to_string(i_));
      d.append(s_.substr(start, i_ - start));
      if (auto r = cfws(); !r) return Err(r.error());
      if (!at_end() && peek() == '.') {
        ++i_;
        d += '.';
        continue;
      }
      return d;
    }
  }

  std::expected<std::string, std::string> addr_spec() {
    std::string local;
    while (true) {
      auto w = word();
      if (!w) return Err(w.error());
      if (!*w) return Err("local part expected at offset " + std::to_string(i_));
      local += (*w)->raw;
      if (auto r = cfws(); !r) return Err(r.error());
      if (!at_end() && peek() == '.') {
        ++i_;
        local += '.';
        continue;
      }
      break;
    }
    if (at_end() || peek() != '@') return Err("address without @ at offset " + std::to_string(i_));
    ++i_;
    auto d = domain();
    if (!d) return Err(d.error());
    return local + "@" + *d;
  }

  std::expected<std::string, std::string> angle_addr() {
    ++i_;  // '<'
    if (auto r = cfws(); !r) return Err(r.error());
    // In <@a,@b:c@d> everything up to the colon is passed over and c@d is parsed. Stopping at > as
    // well makes a route without a colon fail.
    if (!at_end() && peek() == '@') {
      // Obsolete source route: skipped.
      while (!at_end() && peek() != ':' && peek() != '>') ++i_;
      if (at_end() || peek() != ':') return Err(std::string("bad route in angle address"));
      ++i_;
    }
    auto a = addr_spec();
    if (!a) return Err(a.error());
    if (auto r = cfws(); !r) return Err(r.error());
    if (at_end() || peek() != '>') return Err(std::string("unterminated angle address"));
    ++i_;
    return a;
  }

  // start must be the cursor position from before the phrase was read. With no < ahead, the words
  // were the beginning of a bare address: for john.smith@x the phrase has consumed john.smith, so
  // the cursor returns to the j. Words in front of a bare address, as in John j@x, are therefore
  // an error and not a display name.
  std::expected<Mailbox, std::string> mailbox_after_phrase(std::size_t start, std::vector<Word>& words) {
    if (!at_end() && peek() == '<') {
      auto a = angle_addr();
      if (!a) return Err(a.error());
      Mailbox m;
      if (!words.empty()) m.display_name = phrase_text(words);
      m.address = std::move(*a);
      return m;
    }
    i_ = start;
    auto a = addr_spec();
    if (!a) return Err(a.error());
    return Mailbox{std::nullopt, std::move(*a)};
  }

  std::expected<AddressItem, std::string> address() {
    std::size_t start = i_;
    auto words = phrase();
    if (!words) return Err(words.error());
    // Groups do not nest. A member is read as a mailbox only, so a second "name:" inside a group
    // fails for lack of an @.
    if (!at_end() && peek() == ':' && !words->empty()) {
      ++i_;
      Group g;
      std::string name;
      for (std::size_t k = 0; k < words->size(); ++k) {
        if (k) name += ' ';
        name += (*words)[k].text;
      }
      g.name = decode_header_text(name);
      while (true) {
        if (auto r = cfws(); !r) return Err(r.error());
        if (at_end()) break;  // a group left open at the end of the header
        if (peek() == ';') {
          ++i_;
          break;
        }
        if (peek() == ',') {
          ++i_;
          continue;
        }
        std::size_t ms = i_;
        auto mw = phrase();
        if (!mw) return Err(mw.error());
        auto m = mailbox_after_phrase(ms, *mw);
        if (!m) return Err(m.error());
        g.members.push_back(std::move(*m));
      }
      return g;
    }
    auto m = mailbox_after_phrase(start, *words);
    if (!m) return Err(m.error());
    return *m;
  }

  std::string_view s_;
  // Byte offset into s_, also the one given in error messages. It moves back only in
  // mailbox_after_phrase().
  std::size_t i_ = 0;
};

}  // namespace

std::expected<std::vector<AddressItem>, std::string> parse_address_list(std::string_view raw) {
  // Kept in a local because the parser only views it. Offsets in errors count in this text, not in
  // raw.
  std::string text = raw_header_bytes_to_text(raw);
  return Parser(text).list();
}

}  // namespace halm::mime
