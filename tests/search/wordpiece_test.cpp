/*
 * Feeds literal strings to basic_tokenize and WordPiece and compares the exact pieces or ids they
 * return. The first test covers the cleaning and splitting that come before any vocabulary is
 * used. The later ones build a 13-entry vocabulary in memory, cut words into pieces with it, and
 * check the ids, the cut to a length and the refusal of an incomplete vocabulary.
 */
#include <gtest/gtest.h>

#include "search/wordpiece.h"

namespace halm::search {
namespace {

using V = std::vector<std::string>;

TEST(BasicTokenize, CleansFoldsAndSplits) {
  const std::vector<std::pair<std::string, V>> table = {
      {"Hello, World!", {"hello", ",", "world", "!"}},
      {"  don't\te-mail\nwhy?  ", {"don", "'", "t", "e", "-", "mail", "why", "?"}},
      {"Caf\xC3\xA9 \xC3\x9C" "ber na\xC3\xAFve", {"cafe", "uber", "naive"}},  // accents stripped after NFD
      {"\xE4\xB8\xAD\xE6\x96\x87" "abc", {"\xE4\xB8\xAD", "\xE6\x96\x87", "abc"}},  // CJK ideographs stand alone
      {std::string("a\x01" "b\xE2\x80\x8B" "c", 7), {"abc"}},                       // controls and format chars dropped
      {"bad \xFF utf8", {"bad", "utf8"}},                                             // invalid bytes dropped
      {"\xC2\xA0nbsp\xE2\x80\x83space", {"nbsp", "space"}},                         // Zs blanks split
      {"\xE2\x80\x9Cquoted\xE2\x80\x9D", {"\xE2\x80\x9C", "quoted", "\xE2\x80\x9D"}},  // Unicode punctuation
      {"$5 ^_^", {"$", "5", "^", "_", "^"}},                                          // ASCII symbols count as punctuation
      {"", {}},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(basic_tokenize(in), want) << in;
}

WordPiece vocab() {
  // An entry's id is its place in this list, counted from 0: [CLS] is 2, [SEP] is 3, a is 9.
  // Inserting an entry anywhere but at the end shifts the ids expected below.
  return WordPiece::from_lines({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "run", "##ning", "##n", "dog", "##s", "a", "b",
                                "c", "!"})
      .value();
}

TEST(WordPiece, LongestPiecesFirstAndUnknownWords) {
  auto wp = vocab();
  // After run, both ##n and ##ning match; the longer one wins.
  EXPECT_EQ(wp.tokenize("Running DOGS!"), (V{"run", "##ning", "dog", "##s", "!"}));
  EXPECT_EQ(wp.tokenize("runx dog"), (V{"[UNK]", "dog"}));  // a word that cannot be cut whole is one [UNK]
  EXPECT_EQ(wp.tokenize(std::string(101, 'a')), V{"[UNK]"});
  EXPECT_EQ(wp.tokenize("zebra"), V{"[UNK]"});
}

TEST(WordPiece, EncodeAddsSpecialTokensAndTruncates) {
  auto wp = vocab();
  EXPECT_EQ(wp.encode("a b c"), (std::vector<std::int64_t>{2, 9, 10, 11, 3}));
  EXPECT_EQ(wp.encode("a b c", 4), (std::vector<std::int64_t>{2, 9, 10, 3}));
  EXPECT_EQ(wp.encode(""), (std::vector<std::int64_t>{2, 3}));
  std::string many;
  for (int i = 0; i < 600; ++i) many += "a ";
  // 600 words and two special tokens would make 602 ids; the default limit of 512 counts both
  // tokens.
  EXPECT_EQ(wp.encode(many).size(), 512u);
}

TEST(WordPiece, VocabularyNeedsTheSpecialTokens) {
  auto r = WordPiece::from_lines({"[CLS]", "[SEP]", "a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vocabulary has no [UNK]");
  EXPECT_FALSE(WordPiece::load("/nonexistent/vocab.txt"));
}

}  // namespace
}  // namespace halm::search
