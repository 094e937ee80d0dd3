// The renderer's strict reader of the IR text: its messages word for word,
// with the place where reading stopped.
#include <gtest/gtest.h>

#include "pdf/records.h"
#include "support/ir_cases.h"

namespace halm::pdf {
namespace {

// An open document of 103 characters, lacking its last brace so that tests can append members. In
// the "} x" row the brace is therefore column 104, the blank 105 and the refused x 106. Page is
// written as an object, margins and meta as arrays; the reader takes both forms.
const std::string kHead = R"({"version":1,"profile":"doc","page":{"width":"a","height":"b","margins":["1","2","3","4"]},"meta":["T"])";

// Gives one string for either outcome, so that acceptance and refusal can be compared in the same
// way.
std::string refusal(const std::string& text) {
  auto r = parse_ir(text);
  return r ? "read" : r.error();
}

// Drops the position for rows where only the wording matters. Searching from the end cuts at the
// last " at line ", so the same words quoted earlier in a message would survive; a message without
// a position is returned whole.
std::string msg(const std::string& text) {
  auto m = refusal(text);
  auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

TEST(IrReader, MessagesOfTheRecordReaders) {
  struct Row {
    std::string text;
    std::string want;
  };
  // Both prefixes stop inside open arrays, and the rows supply the remaining brackets. Page and
  // meta are arrays here, which keeps the columns small.
  const std::string sheet = R"({"version":1,"profile":"sheet","page":["a","b",["1","2","3","4"]],"meta":["T"],"sheets":[{"name":"S","columns":[],"rows":[{"label":"1","cells":[)";
  const std::string slides = R"({"version":1,"profile":"slides","page":["a","b",["1","2","3","4"]],"meta":["T"],"slides":[)";
  // The columns show where reading stopped. A missing field is noticed at the closing brace, a
  // repeated one at the end of its second name, and a bad number at its last character, while 007
  // already fails at its second digit. Array lengths name the first absent element without a
  // default: [] for a slide gives 5, as five elements before it can be defaulted. 2147483648 is
  // one above the largest i32.
  const std::vector<Row> rows = {
      {R"({"version":1,"profile":"doc","page":{"width":"a","height":"b","margins":{"top":"1","right":"2","bottom":"3"}},"meta":["T"]})",
       "missing field `left` at line 1 column 108"},
      {R"({"version":1,"profile":"doc","page":{"height":"b"},"meta":["T"]})", "missing field `width` at line 1 column 50"},
      {sheet + R"({"colspan":null}]}]}]})", "invalid type: null, expected u32 at line 1 column 159"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {slides + R"({"items":[{"z":2147483648,"blocks":[]}]}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 115"},
      {R"({"version":1,"profile":"Slides"})", "unknown variant `Slides`, expected one of `doc`, `sheet`, `slides` at line 1 column 31"},
      {R"({"version":1,"profile":"doc","page":{"width":"a","width":"a"}})", "duplicate field `width` at line 1 column 56"},
      {sheet + R"({"colour":"#000000"}]}]}]})",
       "unknown field `colour`, expected one of `text`, `colspan`, `rowspan`, `align`, `color`, `fill`, `bold` at line 1 column 153"},
      {R"({"version":1,"profile":"doc","page":["a","b",["1","2","3","4"]],"meta":{"title":"T","x":1}})",
       "unknown field `x`, expected `title` or `author` at line 1 column 87"},
      {R"({"version":1,"profile":"doc","page":["a","b",["1","2","3"]],"meta":["T"]})",
       "invalid length 3, expected struct Margins with 4 elements at line 1 column 58"},
      {R"({"version":1,"profile":"doc","page":["a","b",["1","2","3","4","5"]],"meta":["T"]})",
       "trailing characters at line 1 column 63"},
      {slides + R"({"items":[[null]]}]})", "invalid length 4, expected struct SlideItem with 5 elements at line 1 column 106"},
      {slides + R"([]]})", "invalid length 5, expected struct SlidePage with 6 elements at line 1 column 92"},
      {R"({"version":1,"profile":"doc","page":["a","b",["1","2","3","4"]],"meta":["T"],"sheets":null})",
       "invalid type: null, expected a sequence at line 1 column 90"},
      {kHead + "} x", "trailing characters at line 1 column 106"},
      {R"({"version":007})", "invalid number at line 1 column 13"},
      {R"({"version":1,"profile":"doc","page":["a","b",["1","2","3","4"]],"meta":["T"],"media":{"m":{"mime":"x","mime":"y"}}})",
       "duplicate field `mime` at line 1 column 108"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("doc")", "invalid type: string \"doc\", expected struct PdfIr at line 1 column 5"},
      {R"({"version":1,"profile":5})", "expected value at line 1 column 24"},
      {R"({"version":1,"profile":{"slides":1}})", "invalid type: integer `1`, expected unit at line 1 column 34"},
      {R"({"version":1,"profile":"doc","page":["a","b",["1","2","3","4"]],"meta":["T"],"blocks":[{"kind":"rule","kind":"rule"}]})",
       "duplicate field `kind` at line 1 column 108"},
      {R"({"version":tru})", "expected ident at line 1 column 15"},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(r.text), r.want) << r.text;
}

TEST(IrReader, ABlockKindIsJudgedAfterTheWholeBlockIsRead) {
  // The kind is judged once the block has been read whole, so its refusal
  // stands where reading stopped: past the list's "]", or past the comma and
  // blanks before the next element; never at the kind's own value.
  const std::string header =
      R"({"version":1,"profile":"doc","page":{"width":"a","height":"b","margins":["1","2","3","4"],"header":)";
  // In the first row, kHead ends at 103, the blocks bracket is at 114 and the block closes at 129,
  // so the refusal falls on the "]" at 130. In the second, the block closes at 135, and the comma,
  // blank and tab carry the position to 138.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {kHead + R"(,"blocks":[{"kind":"nope"}]})",
       "unknown variant `nope`, expected one of `heading`, `paragraph`, `code`, `quote`, `label`, `list`, `table`, "
       "`image`, `rule`, `pageBreak` at line 1 column 130"},
      {kHead + ",\"blocks\":[{\"kind\":\"nope\",\"x\":1}, \t{\"kind\":\"rule\"}]}",
       "unknown variant `nope`, expected one of `heading`, `paragraph`, `code`, `quote`, `label`, `list`, `table`, "
       "`image`, `rule`, `pageBreak` at line 1 column 138"},
      {kHead + R"(,"blocks":[{"spans":[],"kind":"Paragraph"} ]})",
       "unknown variant `Paragraph`, expected one of `heading`, `paragraph`, `code`, `quote`, `label`, `list`, "
       "`table`, `image`, `rule`, `pageBreak` at line 1 column 147"},
      {kHead + R"(,"blocks":[{"kind":5}]})", "invalid type: integer `5`, expected variant identifier at line 1 column 125"},
      {kHead + R"(,"blocks":[["nope"]]})",
       "unknown variant `nope`, expected one of `heading`, `paragraph`, `code`, `quote`, `label`, `list`, `table`, "
       "`image`, `rule`, `pageBreak` at line 1 column 123"},
      {header + R"([{"kind":"text","text":"x"},{"kind":"pagez"}]},"meta":["T"]})",
       "unknown variant `pagez`, expected one of `text`, `page`, `pages` at line 1 column 144"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(refusal(text), want) << text;
}

TEST(IrReader, FieldTypeAndLengthMessagesOfTheRemainingRecords) {
  // Without braces of its own, so that it can be placed between the profile and the sheets or
  // slides.
  const std::string page = R"("page":["a","b",["1","2","3","4"]],"meta":["T"])";
  const std::string sheet = R"({"version":1,"profile":"sheet",)" + page + R"(,"sheets":[)";
  const std::string slides = R"({"version":1,"profile":"slides",)" + page + R"(,"slides":[{"items":[)";
  // Positions are ignored here, so the rows can be changed without recounting columns.
  // 18446744073709551616 is 2 to the 64th, one more than a 64-bit integer holds, and is therefore
  // described as floating point. An align object may hold a single name, so a second one is
  // refused.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"([1,"doc"])", "invalid length 2, expected struct PdfIr with 8 elements"},
      {kHead + R"(,"media":{"m":[]}})", "invalid length 0, expected struct Media with 3 elements"},
      // widths takes its default, so the first missing required field is rows, at 3.
      {sheet + R"(["S",[]]]})", "invalid length 3, expected struct SheetGrid with 4 elements"},
      {sheet + R"(["S",[],null,[["1"]]]]})", "invalid length 1, expected struct SheetRow with 2 elements"},
      {sheet + R"(["S",[],null,[{"label":"1","cells":[],"x":1}]]]})", "unknown field `x`, expected `label` or `cells`"},
      {sheet + R"(["S",[],null,[["1",[{"bold":1}]]]]]})", "invalid type: integer `1`, expected a boolean"},
      {sheet + R"(["S",[],null,[["1",[{"bold":fals}]]]]]})", "expected ident"},
      {sheet + R"(["S",[],null,[["1",[{"color":nul}]]]]]})", "expected ident"},
      {sheet + R"(["S",[],null,[["1",[{"align":{"center":null,"x":null}}]]]]]})", "expected value"},
      {R"({"version":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {slides + R"({"blocks":[],"style":{"sizePt":"12"}}]}]})", "invalid type: string \"12\", expected f64"},
      {R"({"version":1,"profile":"doc","page":["a","b",["1","2","3","4",]],"meta":["T"]})", "trailing comma"},
      {R"({"version":1,"profile":"doc","page":["a","b",["1","2","3","4"],null,null,[{"kind":5}]],"meta":["T"]})",
       "invalid type: integer `5`, expected variant identifier"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(msg(text), want) << text;
  // Accepted forms: whitespace after the document, an Align object, a null colour,
  // an integer padXPt and the smallest i32.
  auto r = parse_ir(sheet + R"(["S",[],null,[["1",[{"align":{"center":null},"color":null}]]]]]} )" "\t\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sheets.at(0).rows.at(0).cells.at(0).align, Align::Center);
  // Null stands for no colour, whereas the message table refuses null for colspan.
  EXPECT_FALSE(r->sheets.at(0).rows.at(0).cells.at(0).color.has_value());
  // 12 has no decimal point but is accepted for a floating point field, and -2147483648 is the
  // lowest value of an i32.
  auto s = parse_ir(R"({"version":1,"profile":"slides",)" + page + R"(,"slides":[{"padXPt":12,"items":[{"z":-2147483648,"blocks":[]}]}]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->slides.at(0).pad_x_pt, 12.0);
  EXPECT_EQ(s->slides.at(0).items.at(0).z, -2147483648);
}

TEST(IrReader, RepeatedMediaIdKeepsTheLastDeclaration) {
  // Media ids are keys of a map and not fields of a record, so a repeat replaces the earlier
  // entry. A repeated field such as "mime" inside one entry is refused.
  auto r = parse_ir(kHead + R"(,"media":{"m":{"mime":"x"},"m":{"mime":"y"}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->media.at("m").mime, "y");
}

TEST(IrReader, NestingOf127ReadsAnd128IsRefused) {
  // The document object and the blocks array are two levels; the rest nest in a span list.
  auto nested = [&](int depth) {
    std::string open, close;
    // The document, the blocks array and the block object use three levels, hence the subtraction:
    // depth 127 gets 124 brackets.
    for (int i = 0; i < depth - 3; ++i) open += "[", close += "]";
    // The brackets sit under a member that a rule does not know. Its value is skipped, but its
    // nesting still counts towards the limit.
    return kHead + R"(,"blocks":[{"kind":"rule","x":)" + open + close + "}]}";
  };
  EXPECT_EQ(refusal(nested(127)), "read");
  EXPECT_EQ(msg(nested(128)), "recursion limit exceeded");
  // Nested list items count too. The document is level 1, blocks 2, the list
  // 3, its items 4; each item level is an object and its items array, so the
  // innermost item ends the even depths with an empty span list and the odd
  // ones with one span.
  auto items = [&](int depth) {
    const bool odd = depth % 2 == 1;
    // Item number n opens its object at level 2n + 3 and its span list at 2n + 4; a span inside
    // would be at 2n + 5. Depth 126 thus needs (126 - 4) / 2 = 61 items, and 127 needs (127 - 5) /
    // 2 = 61 with a span added.
    int levels = odd ? (depth - 5) / 2 : (depth - 4) / 2;
    std::string item = odd ? R"({"spans":[{"text":"x"}]})" : R"({"spans":[]})";
    // Wraps from the inside out. Counting starts at 1 because the innermost item is already one of
    // the levels.
    for (int i = 1; i < levels; ++i) item = R"({"spans":[],"items":[)" + item + "]}";
    return kHead + R"(,"blocks":[{"kind":"list","ordered":true,"items":[)" + item + "]}]}";
  };
  // Both parities are tried on either side of the limit, so the last accepted level is once a list
  // and once an object.
  EXPECT_EQ(refusal(items(126)), "read");
  EXPECT_EQ(refusal(items(127)), "read");
  // Here the 62nd item's span list would be level 128; it is refused although it is empty.
  EXPECT_EQ(msg(items(128)), "recursion limit exceeded");
  EXPECT_EQ(msg(items(129)), "recursion limit exceeded");
}

TEST(IrReader, AgreesWithTheExportSideOverTheCaseTable) {
  for (const auto& c : testing::load_ir_cases()) {
    // Adds the case name to failures below, as the loop shares its assertions between cases. A
    // failed ASSERT ends the whole test, so later cases are not tried.
    SCOPED_TRACE(c.name);
    auto r = parse_ir(c.input);
    if (c.want) {
      // An accepted case must also come out of the writer exactly as the table expects, so a field
      // that was read wrongly shows up even when reading succeeds.
      ASSERT_TRUE(r) << r.error();
      std::string out;
      write_ir(*r, out);
      EXPECT_EQ(out, *c.want);
    } else {
      ASSERT_FALSE(r);
      std::string m = r.error();
      auto at = m.rfind(" at line ");
      // Checked before cutting, since a missing position would otherwise go unnoticed: substr
      // would return the whole message.
      ASSERT_NE(at, std::string::npos) << m;
      // A case can carry separate wording for the text reader; without it the shared wording
      // applies. The fallback is evaluated either way, so a refused case needs its "refused" text
      // set even when text_refused is present.
      EXPECT_EQ(m.substr(0, at), c.text_refused.value_or(*c.refused));
    }
  }
}

}  // namespace
}  // namespace halm::pdf
