/*
 * Pins down how the halm::text helpers treat bytes, characters and ASCII text, largely through
 * tables of input and expected output. The central rule is how broken UTF-8 is split: the longest
 * prefix that could still begin a character is one unit, and validation, lossy decoding and
 * trimming must agree on it. Several tests therefore check one helper against another, such as
 * decode_char against lossy_utf8. Helpers that walk a text take an index by reference and move it
 * forward themselves, so the loops here have no increment of their own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"

namespace t = halm::text;

TEST(Utf8, ValidationTexts) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: valid
  };
  // The index is where the faulty sequence starts, and the byte count is the length of the prefix
  // that was still possible: E2 82 z gives 2. "Incomplete" is reported only if the text ends while
  // all bytes so far fit.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", ""},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xC3", "incomplete utf-8 byte sequence from index 1"},
      {"a\xC3z", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // bad second byte wins over the end
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"xy\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9Fz", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const auto r = t::validate_utf8(c.bytes);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, which is when there
      // is an error to read.
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(t::lossy_utf8("a\x80z"), "a\xEF\xBF\xBDz");
  // F0 9F 98 could still begin a character, so the three bytes become one U+FFFD. In the next case
  // C0 can begin nothing and 80 cannot stand alone, so there are two.
  EXPECT_EQ(t::lossy_utf8("\xF0\x9F\x98z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(t::lossy_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(t::lossy_utf8("ok\xE2\x82"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(t::lossy_utf8("gr\xC3\xBC\xC3\x9F"), "gr\xC3\xBC\xC3\x9F");
}

// Long ASCII runs are read a word at a time: faults just past a run, and
// characters across the word edges, are found as in short texts.
TEST(Utf8, LongAsciiRunsKeepEveryFaultAndEveryCharacter) {
  // With eight-byte words, nine letters end one byte into the second word and sixteen end exactly
  // on an edge.
  const std::string a9(9, 'a'), a16(16, 'a');
  EXPECT_EQ(t::validate_utf8(a9 + "\x80").error(), "invalid utf-8 sequence of 1 bytes from index 9");
  EXPECT_EQ(t::validate_utf8(a16 + "\xE2\x82").error(), "incomplete utf-8 byte sequence from index 16");
  // Sixteen letters and the z put the fault at index 17; the letters after it make it invalid and
  // not incomplete.
  EXPECT_EQ(t::validate_utf8(a16 + "z\xE2\x82" + a16).error(), "invalid utf-8 sequence of 2 bytes from index 17");
  // Seven letters put C3 at index 7 and BC at index 8, so the character crosses the first
  // eight-byte edge.
  const std::string straddling = "abcdefg\xC3\xBC" + a16 + "\xF0\x9F\x98\x80" + a9;
  EXPECT_TRUE(t::validate_utf8(straddling).has_value());
  EXPECT_EQ(t::lossy_utf8(straddling), straddling);
  EXPECT_EQ(t::lossy_utf8(a16 + "\x80" + a9 + "\xC0\x80" + a16 + "\xE2\x82"),
            a16 + "\xEF\xBF\xBD" + a9 + "\xEF\xBF\xBD\xEF\xBF\xBD" + a16 + "\xEF\xBF\xBD");
}

TEST(Text, WhiteSpaceTable) {
  for (char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x2005u,
                     0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(t::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Near misses: 0x08 comes just before the tab, and 0x200B just after the last blank of the
  // 0x2000 range. U+FEFF, the byte order mark, is not white space either.
  for (char32_t c : {0x08u, 0x1Cu, 0x41u, 0x200Bu, 0x180Eu, 0xFEFFu, 0x200Cu}) {
    EXPECT_FALSE(t::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  // The text begins with U+3000 and ends with a no-break space and a newline, so both ends need
  // more than ASCII trimming.
  EXPECT_EQ(t::trim("\xE3\x80\x80 \t hi there\xC2\xA0\n"), "hi there");
  EXPECT_EQ(t::trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // BOM stays
  EXPECT_EQ(t::trim(" \xE2\x80\xA8 "), "");
  EXPECT_EQ(t::trim_start("  a  "), "a  ");
  EXPECT_EQ(t::trim_end("  a  "), "  a");
  // The end must be decoded as whole characters: the last byte of é, A9, is not a blank by itself.
  EXPECT_EQ(t::trim_end("\xC3\xA9 "), "\xC3\xA9");
}

TEST(Text, CutAtBoundary) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 : 1+2+3+4 bytes
  struct Case {
    std::size_t max;
    std::size_t len;
  };
  // The boundaries lie at 0, 1, 3, 6 and 10. A limit of 5 falls inside the euro sign, which fills
  // bytes 3 to 5, so the cut goes back to 3. A limit past the end keeps the whole text.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& c : cases) EXPECT_EQ(t::cut_at_boundary(s, c.max).size(), c.len) << c.max;
  EXPECT_EQ(t::floor_char_boundary(s, 8), 6u);
  // The end of the text counts as a boundary although no character starts there.
  EXPECT_TRUE(t::is_char_boundary(s, 10));
  EXPECT_FALSE(t::is_char_boundary(s, 2));
}

TEST(Text, DebugQuote) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Visible characters stay as they are, and others become lower-case hex without padding. A
  // single quote is not escaped inside double quotes. The text with a NUL needs its explicit
  // length, since a plain literal would stop at the NUL.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},        // combining mark
      {"\xE2\x80\x8B", "\"\\u{200b}\""},     // zero-width space (format)
      {"\xC2\xA0", "\"\\u{a0}\""},           // no-break space
      {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(t::debug_quote(c.in), c.out);
}

TEST(Text, DebugQuoteChar) {
  struct Case {
    char32_t c;
    std::string out;
  };
  // The quote rule is the reverse of the one for strings: here the single quote is escaped and the
  // double quote is not. The private-use character U+E000 is escaped as well.
  const Case cases[] = {
      {U'a', "'a'"},     {U' ', "' '"},      {U'.', "'.'"},       {U'\'', "'\\''"},
      {U'"', "'\"'"},    {U'\\', "'\\\\'"},  {U'\t', "'\\t'"},    {U'\n', "'\\n'"},
      {U'\r', "'\\r'"},  {U'\0', "'\\0'"},   {0x1B, "'\\u{1b}'"}, {0x301, "'\\u{301}'"},
      {0xE9, "'\xC3\xA9'"}, {0x1F600, "'\xF0\x9F\x98\x80'"}, {0xE000, "'\\u{e000}'"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::debug_quote_char(c.c), c.out);
}

TEST(Text, NextCharAndAppendRoundTrip) {
  // One character of each encoded length, so the index must move by 1, 2, 3 and 4 bytes to end at
  // 10.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string back;
  std::size_t i = 0;
  std::u32string chars;
  while (i < s.size()) chars += t::next_char(s, i);
  EXPECT_EQ(chars, U"a\u00E9\u20AC\U0001F600");
  for (char32_t c : chars) t::append_utf8(back, c);
  EXPECT_EQ(back, s);
}

// Bytes that are not UTF-8 must never be taken for white space: E2 80 41 once
// decoded as U+2001 and was trimmed away.
TEST(Text, TrimNeverReadsBrokenBytesAsWhiteSpace) {
  // The last three fields are the results of trimming both ends, only the start and only the end.
  // In E2 E2 80 80 the last three bytes are a real U+2000 and go, while the first E2 is broken and
  // stops trimming from either side.
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {"\xE2\x80\x41", "\xE2\x80\x41", "\xE2\x80\x41", "\xE2\x80\x41"},
      {" \xE2\x80\x41 ", "\xE2\x80\x41", "\xE2\x80\x41 ", " \xE2\x80\x41"},
      {"\xE2\x80", "\xE2\x80", "\xE2\x80", "\xE2\x80"},      // cut U+2000 at the end
      {"\x80\x80 x", "\x80\x80 x", "\x80\x80 x", "\x80\x80 x"},
      {"x \xE2\x80", "x \xE2\x80", "x \xE2\x80", "x \xE2\x80"},
      {"\xE2\xE2\x80\x80", "\xE2", "\xE2\xE2\x80\x80", "\xE2"},  // bad byte, then a real U+2000
      {"\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x"},      // overlong blank
      {"\xED\xA0\x80", "\xED\xA0\x80", "\xED\xA0\x80", "\xED\xA0\x80"},  // surrogate
      // Valid text trims exactly as before.
      {"\xE2\x80\x81 a\xE2\x80\x81", "a", "a\xE2\x80\x81", "\xE2\x80\x81 a"},
      {"\xC2\x85\xC2\xA0", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::trim(c.in), c.both) << ::testing::PrintToString(c.in);
    // trim_bytes must give the same result as trim for every row, broken input included.
    EXPECT_EQ(t::trim_bytes(c.in), c.both) << ::testing::PrintToString(c.in);
    EXPECT_EQ(t::trim_start(c.in), c.start) << ::testing::PrintToString(c.in);
    EXPECT_EQ(t::trim_end(c.in), c.end) << ::testing::PrintToString(c.in);
  }
}

TEST(Text, DecodeCharStepsLikeLossyDecoding) {
  // A genuine U+FFFD in the input decodes to the same value as a fault, so the returned character
  // alone does not tell the two apart.
  struct Case {
    std::string in;
    std::u32string chars;
  } cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xE2\x80\x41", U"\uFFFDA"},          // two-byte maximal prefix, then A
      {"\xF0\x9F\x98", U"\uFFFD"},           // unfinished at the end: one unit
      {"\xFF\xC0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\xEF\xBF\xBD", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    std::u32string got;
    std::string replaced;
    // decode_char moves i past the unit it read; it must advance on broken bytes too, or this loop
    // would not end.
    for (std::size_t i = 0; i < c.in.size();) {
      char32_t ch = t::decode_char(c.in, i);
      got += ch;
      t::append_utf8(replaced, ch);
    }
    EXPECT_EQ(got, c.chars) << ::testing::PrintToString(c.in);
    // Writing the decoded characters back must give exactly what lossy_utf8 makes of the whole
    // text.
    EXPECT_EQ(replaced, t::lossy_utf8(c.in)) << ::testing::PrintToString(c.in);
  }
}

TEST(Text, ByteHelpers) {
  // The limit counts characters, not bytes: two characters here are three bytes.
  EXPECT_EQ(t::prefix_chars("a\xC3\xA9z", 2), "a\xC3\xA9");
  EXPECT_EQ(t::prefix_chars("a\xC3\xA9z", 0), "");
  EXPECT_EQ(t::prefix_chars("ab", 9), "ab");
  EXPECT_EQ(t::prefix_chars("\xE2\x80\x41z", 1), "\xE2\x80");  // one broken unit, never half a character
  // Each Latin-1 byte is its own code point, so bytes from 80 up become two: E9 turns into C3 A9
  // and FF into C3 BF.
  EXPECT_EQ(t::latin1_to_utf8("caf\xE9 \x80\xFF"), "caf\xC3\xA9 \xC2\x80\xC3\xBF");
  EXPECT_EQ(t::latin1_to_utf8(""), "");
  EXPECT_TRUE(t::is_ascii(""));
  // The length of 3 makes the NUL part of the text; it and 7F, the highest ASCII value, must both
  // pass.
  EXPECT_TRUE(t::is_ascii(std::string("a\x7F\0", 3)));
  EXPECT_FALSE(t::is_ascii("a\x80"));

  struct LineCase {
    std::string text;
    std::vector<std::string> lines;
  } line_cases[] = {
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\n", {"a"}},
      {"a\r\r\n", {"a\r"}},       // only the CR right before the LF goes
      {"\n\n", {"", ""}},
      {"a\rb", {"a\rb"}},         // a bare CR is not a line end
      {"x\r", {"x\r"}},           // the last line keeps a CR without LF
  };
  for (const auto& c : line_cases) {
    std::vector<std::string> got;
    // next_line moves pos past the line and its LF, so the loop ends once the text is used up.
    std::size_t pos = 0;
    while (pos < c.text.size()) got.emplace_back(t::next_line(c.text, pos));
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.text);
  }
}

TEST(Text, AsciiCaseAndHex) {
  EXPECT_EQ(t::ascii_lower("HeLLo-\xC3\x89Z"), "hello-\xC3\x89z");  // É stays
  // '@' and '[' are the direct neighbours of 'A' and 'Z', where a range check that is off by one
  // would show.
  EXPECT_EQ(t::ascii_lower('@'), '@');
  EXPECT_EQ(t::ascii_lower('['), '[');
  EXPECT_TRUE(t::iequals_ascii("Content-Type", "content-TYPE"));
  // É and é differ only by 0x20 in their second byte, yet the case rule applies to ASCII letters
  // alone.
  EXPECT_FALSE(t::iequals_ascii("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(t::iequals_ascii("ab", "abc"));
  EXPECT_FALSE(t::iequals_ascii("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters

  struct HexCase {
    char c;
    // The rejected characters sit just outside the valid ranges: '/' and ':' around the digits,
    // 'g' and 'G' after the letters.
    int value;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'\0', -1}};
  for (const auto& d : digits) EXPECT_EQ(t::hex_digit_value(d.c), d.value) << d.c;

  // The index i points at the marker, with two hex digits expected after it: 4A is 4 * 16 + 10 =
  // 74, which is 'J'. An escaped NUL is a present value and must differ from the empty optional,
  // which means there is no escape. An index past the end also gives the empty optional.
  struct EscCase {
    std::string s;
    std::size_t i;
    char marker;
    std::optional<char> want;
  } escapes[] = {
      {"%4A", 0, '%', 'J'},
      {"x=4a", 1, '=', 'J'},
      {"%ff", 0, '%', '\xFF'},
      {"%4", 0, '%', std::nullopt},      // cut short
      {"%4G", 0, '%', std::nullopt},
      {"=4A", 0, '%', std::nullopt},     // other marker
      {"ab%4", 2, '%', std::nullopt},
      {"%00", 0, '%', '\0'},
      {"%41", 5, '%', std::nullopt},     // past the end
  };
  for (const auto& e : escapes) EXPECT_EQ(t::hex_escape_at(e.s, e.i, e.marker), e.want) << e.s << " at " << e.i;
}
