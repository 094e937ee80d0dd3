/*
 * Checks a JSON reader and writer by exact text: what is accepted, the wording and position of
 * each error tested, how numbers are typed, and how values are written back. Several tests walk a
 * table of input and expected text, using EXPECT so that one bad row does not hide the rows after
 * it. Many reader tests turn the parsed value back into compact text before comparing, so a change
 * in the writer can break them too. The source-tracking variants add byte offsets, and the partial
 * one also returns what was read before an error. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/wire.h"
#include "common/wire_source.h"

using namespace halm::wire;

namespace {

// Gives the bare message for a failed parse. Success becomes "ok", which matches no expected
// message, so a text that is wrongly accepted shows up as a plain mismatch.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "ok";
  return r.error().message;
}

}  // namespace

// The column is the number of bytes taken on the current line when the error is raised. An
// offending byte therefore has its 1-based position, while an early end gives the length of the
// line so far: "[1" fails at column 2.
TEST(WireParse, SyntaxErrorsCarryServeStylePositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"007", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1,\n  1e999]", "number out of range at line 2 column 7"},
      {"{\n\"a\": tx}", "expected ident at line 2 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  // The input is printed on failure because the expected message alone does not identify the row;
  // several rows share the same wording.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(WireParse, NumberAndWhiteSpaceEdges) {
  struct Case {
    const char* text;
    const char* result;  // compact form of the value read, or the error
  };
  // Overflow is an error but underflow is not: 1e400 is refused, while 1e-400 becomes 0.0 and
  // keeps its sign. An exponent that fits 32 bits can still be too large for a double, so
  // 1e2147483647 fails at its end, column 12. In 1e99999999999 column 12 is the tenth exponent
  // digit, where 9999999999 passes 2147483647, and the last digit is not reached.
  const Case cases[] = {
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"-.5", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1E+2", "100.0"},
      {"1e-2", "0.01"},
      {"-0", "-0.0"},
      {"5e-324", "5e-324"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      // An exponent beyond 32 bits: out of range at the digit that overflows
      // it, unless the value shrinks or is zero.
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[0.5E+21474836470]", "number out of range at line 1 column 17"},
      {"1e2147483647", "number out of range at line 1 column 12"},
      {"1e-99999999999", "0.0"},
      {"0e99999999999", "0.0"},
      {"-0.000e99999999999", "-0.0"},
      // Only blank, tab, line feed and carriage return separate tokens.
      {" \t\r\n1 \t\r\n", "1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\v1", "expected value at line 1 column 1"},
      {"\xc2\xa0" "1", "expected value at line 1 column 1"},
      {"1\xc2\xa0", "trailing characters at line 1 column 2"},
      // Columns count bytes; a carriage return is an ordinary byte of its line.
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},
      {"1\r\n x", "trailing characters at line 2 column 2"},
      {"[1,\r2 x]", "expected `,` or `]` at line 1 column 7"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u0000\\u001f\\/\"", "\"\\u0000\\u001f/\""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // Value and error go into one string, so a row can expect either outcome and a wrong one
    // prints what really came back.
    EXPECT_EQ(r ? write_compact(*r) : r.error().message, c.result) << c.text;
  }
}

TEST(WireParse, ErrorCarriesLineAndColumnFields) {
  auto r = parse("{\n  \"a\": [1,\n  ]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 3u);
  EXPECT_EQ(r.error().message, "trailing comma at line 3 column 3");
}

// Whole numbers take the signed kind while they fit, then unsigned up to 18446744073709551615,
// then double. A fraction or an exponent makes a double even when the value is whole, so 1e2 is
// 100.0 and not the integer 100.
TEST(WireParse, NumbersKeepTheirKinds) {
  auto v = parse("[0, -0, 1.0, 9223372036854775807, 9223372036854775808, 18446744073709551615,"
                 " 18446744073709551616, -9223372036854775808, -9223372036854775809, 1e2, 1E-2, 1e-400, -1e-400]");
  ASSERT_TRUE(v) << v.error().message;
  const auto& a = v->arr();
  EXPECT_EQ(a[0], Value(0));
  ASSERT_TRUE(a[1].is_float());
  // The sign bit is tested because -0.0 == 0.0, so comparing values could not show a lost sign.
  // Negative zero has to be a double, as the integer kinds cannot hold it.
  EXPECT_TRUE(std::signbit(std::get<double>(a[1].v)));
  EXPECT_EQ(a[2], Value(1.0));
  EXPECT_EQ(a[3], Value(std::int64_t{INT64_MAX}));
  EXPECT_TRUE(a[4].is_uint());
  EXPECT_EQ(std::get<std::uint64_t>(a[4].v), 9223372036854775808ull);
  EXPECT_EQ(std::get<std::uint64_t>(a[5].v), UINT64_MAX);
  ASSERT_TRUE(a[6].is_float());
  // 2^64 is one past the unsigned range and is exactly representable as a double, so exact
  // equality is sound here.
  EXPECT_EQ(std::get<double>(a[6].v), 18446744073709551616.0);
  EXPECT_EQ(a[7], Value(std::int64_t{INT64_MIN}));
  ASSERT_TRUE(a[8].is_float());
  EXPECT_EQ(a[9], Value(100.0));
  EXPECT_EQ(a[10], Value(0.01));
  EXPECT_EQ(a[11], Value(0.0));
  EXPECT_TRUE(std::signbit(std::get<double>(a[12].v)));
}

TEST(WireParse, ObjectsKeepOrderAndDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  const auto& o = v->obj();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  // Both entries named "b" stay in the object, and lookup by name gives the later one: 3, not 1.
  EXPECT_EQ(*v->find("b"), Value(3));
}

TEST(WireParse, StringEscapesDecode) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->arr()[0].str(), "\"\\/\b\f\n\r\t");
  // The surrogate pair d83d de00 joins to one code point, 0x10000 + (0x3d << 10) + 0x200 =
  // 0x1f600, written as four UTF-8 bytes. Decoding the halves separately would give invalid UTF-8.
  EXPECT_EQ(v->arr()[1].str(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->arr()[2].str(), "\xc3\xa9");
}

TEST(WireParse, NestingCapIs127Open) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Objects and lists count towards one limit. Each round opens two levels in six bytes, so the
  // 128th opening is the last byte of the text, 64 * 6 = 384.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(parse_error(mixed), "recursion limit exceeded at line 1 column 384");
}

TEST(WireParse, WhitespaceAroundTheDocument) {
  EXPECT_TRUE(parse(" \t\r\n{} \n\t\r "));
  EXPECT_EQ(parse_error("{}\f"), "trailing characters at line 1 column 3");
}

// Offsets are zero-based bytes and an end is one past the last byte. The list starts at 7 and its
// closing bracket is byte 14, so its end is 15. key_end likewise lies just past the key's closing
// quote, before the blank and the colon.
TEST(WireParse, SourcePositionsFollowValues) {
  auto d = parse_with_source("{\"a\" : [1, \"x\"],\n \"b\":null}");
  ASSERT_TRUE(d);
  const auto& root = d->root;
  EXPECT_EQ(root.start, 0u);
  EXPECT_EQ(root.end, 27u);
  ASSERT_EQ(root.kids.size(), 2u);
  EXPECT_EQ(root.kids[0].key_end, 4u);
  EXPECT_EQ(root.kids[0].start, 7u);
  EXPECT_EQ(root.kids[0].end, 15u);
  EXPECT_EQ(root.kids[0].kids[1].start, 11u);
  EXPECT_EQ(root.kids[1].start, 22u);
  // Offset 5 is the end of the text, which is accepted. Two bytes follow the line feed, giving
  // column 2, the same count that syntax errors use.
  auto lc = line_column("ab\ncd", 5);
  EXPECT_EQ(lc.line, 2u);
  EXPECT_EQ(lc.column, 2u);
}

// A syntax error hands back what was read before it: open containers closed at
// the error, a scalar cut short left out, a key without its value dropped.
TEST(WireParse, PartialDocumentsKeepWhatWasRead) {
  struct Case {
    const char* text;
    const char* value;  // compact form of what was kept
    const char* nodes;  // (start-end [k key_end] kids...)
    const char* error;
  };
  // In the first row the text ends at byte 24 with three containers open, so the root, the list at
  // 11 and the object at 16 all end at 24. A container closed before the error keeps its own end:
  // in the row with the missing comma the list stays 5-8 while the root runs to 10.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2,{"c":"x")", R"({"a":1,"b":[1,2,{"c":"x"}]})",
       "(0-24(5-6 k4)(11-24 k10(12-13)(14-15)(16-24(21-24 k20))))", "EOF while parsing an object at line 1 column 24"},
      {R"({"a":[1,tru]})", R"({"a":[1]})", "(0-12(5-12 k4(6-7)))", "expected ident at line 1 column 12"},
      {R"({"a":{"b":1,"c")", R"({"a":{"b":1}})", "(0-15(5-15 k4(10-11 k9)))",
       "EOF while parsing an object at line 1 column 15"},
      {R"({"a":{"b":1,"c": )", R"({"a":{"b":1}})", "(0-17(5-17 k4(10-11 k9)))",
       "EOF while parsing a value at line 1 column 17"},
      {R"({"a":{"b":1,"c":-})", R"({"a":{"b":1}})", "(0-18(5-18 k4(10-11 k9)))", "invalid number at line 1 column 18"},
      {R"([1,[2,[3)", "[1,[2,[3]]]", "(0-8(1-2)(3-8(4-5)(6-8(7-8))))", "EOF while parsing a list at line 1 column 8"},
      {R"([1,[2,[3,]]])", "[1,[2,[3]]]", "(0-10(1-2)(3-10(4-5)(6-10(7-8))))", "trailing comma at line 1 column 10"},
      {R"({"a":"x\u12)", "{}", "(0-11)", "EOF while parsing a string at line 1 column 11"},
      {R"({"a":1,"b)", R"({"a":1})", "(0-9(5-6 k4))", "EOF while parsing a string at line 1 column 9"},
      {R"([{"k":[{"m":{}},[)", R"([{"k":[{"m":{}},[]]}])", "(0-17(1-17(6-17 k5(7-15(12-14 k11))(16-17))))",
       "EOF while parsing a list at line 1 column 17"},
      {"{\"a\":[{\"b\":\"\xff\"}]}", R"({"a":[{}]})", "(0-14(5-14 k4(6-14)))",
       "invalid unicode code point at line 1 column 14"},
      {R"(["a","b\x"])", R"(["a"])", "(0-9(1-4))", "invalid escape at line 1 column 9"},
      {R"({"a":[1] "b":2})", R"({"a":[1]})", "(0-10(5-8 k4(6-7)))", "expected `,` or `}` at line 1 column 10"},
      {R"([[[[1]]]] x)", "[[[[1]]]]", "(0-9(1-8(2-7(3-6(4-5)))))", "trailing characters at line 1 column 11"},
      {R"({"a":{},"a":[]})", R"({"a":{},"a":[]})", "(0-15(5-7 k4)(12-14 k11))", ""},
  };
  // A lambda cannot name itself, so it is passed in as self. The return type must be spelled out,
  // because the recursive call comes before any return statement from which it could be deduced.
  auto nodes = [](const SourceNode& n, auto& self) -> std::string {
    std::string out = "(" + std::to_string(n.start) + "-" + std::to_string(n.end);
    // Zero can stand for "no key": even an empty key at the very start of an object ends at offset
    // 3, so no real key ends at 0.
    if (n.key_end) out += " k" + std::to_string(n.key_end);
    for (const auto& kid : n.kids) out += self(kid, self);
    return out + ")";
  };
  for (const auto& c : cases) {
    auto d = parse_with_source_partial(c.text);
    EXPECT_TRUE(d.tree) << c.text;
    EXPECT_EQ(write_compact(d.doc.value), c.value) << c.text;
    EXPECT_EQ(nodes(d.doc.root, nodes), c.nodes) << c.text;
    // The last row is a complete document, so its error is absent and compares as an empty string.
    EXPECT_EQ(d.error ? d.error->message : "", c.error) << c.text;
  }
  // A scalar cut short at the top leaves nothing to read.
  for (const char* text : {"\"abc", "tru"}) EXPECT_FALSE(parse_with_source_partial(text).tree) << text;
}

TEST(WireWrite, StringEscapes) {
  EXPECT_EQ(json_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_string("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  // The explicit length is needed because the text begins with a NUL, at which a plain C string
  // would end.
  EXPECT_EQ(json_string(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
  EXPECT_EQ(json_string("\x7f/\xc3\xa9\xe2\x80\xa8"), "\"\x7f/\xc3\xa9\xe2\x80\xa8\"");
  EXPECT_EQ(json_string(""), "\"\"");
}

// Texts with nothing to escape are written in one step, the others byte by
// byte: both must give what escaping each byte on its own gives, appended after
// whatever the buffer held.
TEST(WireWrite, StringWritersAgreeWithBytewiseEscaping) {
  auto bytewise = [](std::string_view text) {
    std::string out = "\"";
    // Reading as unsigned matters: where char is signed, bytes from 0x80 up would be negative,
    // pass the c < 0x20 test and be escaped, instead of being copied as UTF-8.
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            // Seven bytes hold the backslash, the u, four hex digits and the closing NUL.
            char u[7];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  // The literals around \x01 and \x1f are split because a hex escape takes as many hex digits as
  // follow, and b and c are hex digits. The long rows put one tab between two plain runs, so both
  // runs must survive around the escape.
  std::vector<std::string> texts = {"", "a", "plain text", "\"", "\"lead", "trail\\", "mid\ndle",
                                    "\n\n", "a\x01" "b\x1f" "c", "\xc3\xa9\x7f", std::string(1000, 'x'),
                                    std::string(1000, 'x') + "\t" + std::string(1000, 'y'),
                                    std::string("\0nul", 4)};
  // Puts each of the 256 byte values in front of plain text, so a byte wrongly treated as needing
  // or not needing an escape is found.
  for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "ab");
  for (const std::string& text : texts) {
    EXPECT_EQ(json_string(text), bytewise(text)) << text;
    for (const std::string& prefix : {std::string(), std::string("{\"k\":"), std::string(100, 'p')}) {
      std::string out = prefix;
      append_json_string(out, text);
      EXPECT_EQ(out, prefix + bytewise(text)) << text;
    }
  }
}

TEST(WireWrite, DoubleForms) {
  struct Case {
    double d;
    const char* text;
  };
  // Plain notation runs up to 1e15 and down to 1e-5; 1e16 and 1e-6 switch to an exponent. Whole
  // values keep ".0" so that they read back as doubles. JSON has no infinity or NaN, so these
  // become null. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is
  // already 9007199254740992 before it is formatted.
  const Case cases[] = {
      {75.0, "75.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1.2e-5, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.d), c.text) << c.text;
}

TEST(WireWrite, FloatFormsUseSingleDigits) {
  struct Case {
    float f;
    const char* text;
  };
  // Digits are the shortest that identify the float; widened to double first, 0.1f would print as
  // 0.10000000149011612. The switch points differ from those for doubles: 1e13f already has an
  // exponent, while 1e-6f is still written out.
  const Case cases[] = {
      {0.1f, "0.1"}, {0.75f, "0.75"}, {1.0f, "1.0"}, {16777216.0f, "16777216.0"},
      {1e13f, "1e13"}, {1e12f, "1000000000000.0"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"}, {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.f), c.text) << c.text;
}

TEST(WireWrite, UnexpectedDescriptions) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(5), "integer `5`"},
      {Value(std::int64_t{-3}), "integer `-3`"},
      {Value(std::uint64_t{18446744073709551615ull}), "integer `18446744073709551615`"},
      {Value(800.0), "floating point `800.0`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(1e16), "floating point `1e16`"},
      {Value(1e-7), "floating point `1e-7`"},
      {Value(-9223372036854775808.0), "floating point `-9.223372036854776e18`"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "floating point `NaN`"},
      {Value(std::numeric_limits<double>::infinity()), "floating point `inf`"},
      {Value(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
      {Value("a\"b\n\x01"), "string \"a\\\"b\\n\\u{1}\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(unexpected(c.v), c.text) << c.text;
}

TEST(WireWrite, CompactAndPrettyLayouts) {
  auto v = parse(R"({"b":[1,2.5,{"x":null}],"a":{},"c":[],"d":"s","b":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v), R"({"b":[1,2.5,{"x":null}],"a":{},"c":[],"d":"s","b":true})");
  // Pretty form indents two blanks per level, keeps empty containers on one line and ends without
  // a line feed.
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": \"s\",\n"
            "  \"b\": true\n"
            "}");
  EXPECT_EQ(write_compact(Value(75.0)), "75.0");
  EXPECT_EQ(write_compact(Value(std::uint64_t{UINT64_MAX})), "18446744073709551615");
}

TEST(WireWrite, RoundTripThroughTheReader) {
  const char* docs[] = {R"([1,-2,3.25,"\u0001é/",{"k":[true,false,null]}])", R"({"a":1e-7,"b":1e16})"};
  for (const char* d : docs) {
    auto v = parse(d);
    ASSERT_TRUE(v);
    auto again = parse(write_compact(*v));
    ASSERT_TRUE(again);
    // Values are compared, not texts, since the writer may spell a string differently from the
    // source. The second document covers the exponent forms the writer itself produces.
    EXPECT_EQ(*again, *v);
  }
}
