/*
 * Turns raw text into the id sequence an embedding model takes, in two stages. basic_tokenize
 * cleans, folds and splits the text; WordPiece::tokenize cuts each resulting word into vocabulary
 * pieces, and encode maps those to ids between the [CLS] and [SEP] ids. The id map is filled by
 * from_lines, which load calls too, and the const methods only read it. Text is UTF-16 while it is
 * folded and UTF-8 in the words handed on.
 */
#include "search/wordpiece.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fstream>

namespace halm::search {

namespace {

// Longest word WordPiece cuts; longer ones become [UNK] whole.
constexpr std::size_t kMaxWordChars = 100;

bool is_whitespace(UChar32 c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  return u_charType(c) == U_SPACE_SEPARATOR;
}

// Control and other format characters ("C*" categories) are dropped; tab and
// line ends count as white space instead.
bool is_control(UChar32 c) {
  // ICU counts these three as control characters, and basic_tokenize asks is_control before
  // is_whitespace: without this line "a\tb" would lose its tab and join into "ab".
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

// All ASCII symbols count as punctuation, as do the Unicode "P*" categories.
bool is_punctuation(UChar32 c) {
  // Signs such as $ (36), + and ~ are symbols in Unicode, not punctuation, so the switch alone
  // would miss them. A non-ASCII symbol such as the euro sign stays part of its word.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (u_charType(c)) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The CJK Unified Ideographs blocks, which the model's vocabulary holds one
// character per piece.
bool is_cjk(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, err);
  if (!err) out.append(buf, static_cast<std::size_t>(n));
}

// Lower case, then canonical decomposition without the combining marks.
icu::UnicodeString fold_word(const icu::UnicodeString& word) {
  icu::UnicodeString lower = word;
  lower.toLower(icu::Locale::getRoot());
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(ec);
  if (U_FAILURE(ec)) return lower;
  icu::UnicodeString decomposed = nfd->normalize(lower, ec);
  if (U_FAILURE(ec)) return lower;
  icu::UnicodeString out;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // An É arrives here as e plus U+0301, and the e alone is kept. Nothing is composed again, so a
    // Hangul syllable stays split into its letters.
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace

std::vector<std::string> basic_tokenize(std::string_view text) {
  // Invalid UTF-8 reads as U+FFFD, which cleaning drops.
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<std::string> out;
  icu::UnicodeString word;
  // Folds the collected word, then splits it at punctuation: "Café," gives "cafe" and ",". An
  // empty word adds nothing, so runs of blanks produce no empty tokens.
  auto flush_word = [&] {
    if (word.isEmpty()) return;
    icu::UnicodeString folded = fold_word(word);
    word.remove();
    std::string piece;
    for (int32_t i = 0; i < folded.length();) {
      UChar32 c = folded.char32At(i);
      i += U16_LENGTH(c);
      if (is_punctuation(c)) {
        if (!piece.empty()) out.push_back(std::move(piece));
        piece.clear();
        std::string p;
        append_utf8(p, c);
        out.push_back(std::move(p));
      } else if (is_whitespace(c)) {
        // Folding can reveal no blanks, but stay safe.
        if (!piece.empty()) out.push_back(std::move(piece));
        piece.clear();
      } else {
        append_utf8(piece, c);
      }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
  };
  for (int32_t i = 0; i < src.length();) {
    UChar32 c = src.char32At(i);
    i += U16_LENGTH(c);
    // A dropped character does not end the word: "ab" with a zero-width space between its letters
    // stays one word.
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_whitespace(c)) {
      flush_word();
    } else if (is_cjk(c)) {
      flush_word();
      std::string p;
      append_utf8(p, c);
      out.push_back(std::move(p));
    } else {
      word.append(c);
    }
  }
  flush_word();
  return out;
}

std::expected<WordPiece, std::string> WordPiece::from_lines(const std::vector<std::string>& lines) {
  WordPiece wp;
  // emplace keeps the first of two equal lines while i counts on, so a duplicate does not shift
  // the ids after it.
  for (std::size_t i = 0; i < lines.size(); ++i) wp.ids_.emplace(lines[i], static_cast<std::int64_t>(i));
  for (auto [name, slot] : {std::pair{"[CLS]", &wp.cls_}, std::pair{"[SEP]", &wp.sep_}, std::pair{"[UNK]", &wp.unk_}}) {
    auto it = wp.ids_.find(name);
    if (it == wp.ids_.end()) return std::unexpected(std::string("vocabulary has no ") + name);
    *slot = it->second;
  }
  return wp;
}

std::expected<WordPiece, std::string> WordPiece::load(const std::filesystem::path& vocab_file) {
  std::ifstream in(vocab_file, std::ios::binary);
  if (!in) return std::unexpected("cannot read vocabulary " + vocab_file.string());
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are kept too, since skipping one would lower the id of each piece after it.
    lines.push_back(line);
  }
  return from_lines(lines);
}

std::int64_t WordPiece::id_of(std::string_view piece) const {
  auto it = ids_.find(std::string(piece));
  return it == ids_.end() ? -1 : it->second;
}

std::vector<std::string> WordPiece::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  for (const std::string& word : basic_tokenize(text)) {
    // Byte offsets of the word's characters, so pieces are cut at character bounds.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < word.size();) {
      starts.push_back(i);
      UChar32 c;
      int32_t j = static_cast<int32_t>(i);
      U8_NEXT(word.data(), j, static_cast<int32_t>(word.size()), c);
      (void)c;
      i = static_cast<std::size_t>(j);
    }
    // The end offset closes the list, so starts[e] is valid for e == chars. Three Cyrillic letters
    // of two bytes each give 0, 2, 4, 6 and chars = 3.
    starts.push_back(word.size());
    const std::size_t chars = starts.size() - 1;
    if (chars > kMaxWordChars) {
      out.push_back("[UNK]");
      continue;
    }
    std::vector<std::string> pieces;
    bool bad = false;
    // Greedy cut, longest candidate first. If "walk" and "##ing" are the longest matches,
    // "walking" tries e = 7 down to 4, takes "walk", then goes on from s = 4 and takes "##ing".
    for (std::size_t s = 0; s < chars && !bad;) {
      std::size_t e = chars;
      std::string found;
      for (; e > s; --e) {
        std::string cand = (s > 0 ? "##" : "") + word.substr(starts[s], starts[e] - starts[s]);
        if (ids_.count(cand)) {
          found = std::move(cand);
          break;
        }
      }
      // Not even a single character matched at s. The whole word becomes one [UNK], and the pieces
      // already found for it are thrown away.
      if (found.empty()) {
        bad = true;
      } else {
        pieces.push_back(std::move(found));
        s = e;
      }
    }
    if (bad) {
      out.push_back("[UNK]");
    } else {
      for (auto& p : pieces) out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<std::int64_t> WordPiece::encode(std::string_view text, std::size_t max_len) const {
  std::vector<std::int64_t> ids{cls_};
  // Two places are kept for [CLS] and [SEP], so max_len 8 leaves room for 6 pieces. Below 2 the
  // unsigned subtraction would wrap to a huge number.
  const std::size_t room = max_len >= 2 ? max_len - 2 : 0;
  for (const auto& p : tokenize(text)) {
    if (ids.size() - 1 >= room) break;
    ids.push_back(id_of(p) >= 0 ? id_of(p) : unk_);
  }
  ids.push_back(sep_);
  return ids;
}

}  // namespace halm::search
