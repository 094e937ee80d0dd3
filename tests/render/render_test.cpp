/*
 * Tests a renderer that turns a JSON document description (the IR) into a PDF, one stage at a
 * time. Small builders make the IR text, which goes through parsing, checking, template data and
 * finally an engine; the results are folded into strings so that kind and message are compared
 * together. The pipeline tests put a fake engine at the end to see what reaches it, while the font
 * and engine tests start a real node process or a shell script posing as one. Expected texts are
 * compared byte for byte in most places, so a change of wording or number format shows up here.
 * Some tests also need python3, pdffonts and a shell on the host.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "pdf/envelope.h"
#include "render/checks.h"
#include "render/embedded.h"
#include "render/node_engine.h"
#include "render/pipeline.h"
#include "render/template_data.h"
#include "support/files.h"
#include "support/process.h"

namespace halm::render {
namespace {

// A parse failure is recorded but does not stop the test: the caller goes on with an empty PdfIr,
// so a second, odder failure may follow the real one. The error text is read only when the
// expectation fails.
pdf::PdfIr parsed(const std::string& text) {
  auto r = pdf::parse_ir(text);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : pdf::PdfIr{};
}

// The expected numbers below come from this page: 210mm is 595.2755905511812pt, each 20mm margin
// is 56.69291338582678pt, and the 170mm left between the margins is 481.88976377952764pt.
const std::string kPage = R"("page":{"width":"210mm","height":"297mm","margins":{"top":"20mm","right":"20mm","bottom":"20mm","left":"20mm"}})";

// The rest is spliced in straight after the meta object, so it must be empty or begin with a
// comma, as in ,"blocks":[...]. Nothing is escaped, and the profile is not matched to the payload,
// which lets a test build a mismatch.
std::string doc(const std::string& rest, const std::string& profile = "doc") {
  return R"({"version":1,"profile":")" + profile + "\"," + kPage + R"(,"meta":{"title":"T"})" + rest + "}";
}

// Folds the result into one string, "ok" or "kind: message", so a table row can pin both with a
// single comparison. The text must parse; only what check_and_resolve refuses is turned into a
// string.
std::string check(const std::string& text, const pdf::BlobMap& blobs = {}) {
  auto ir = parsed(text);
  auto r = check_and_resolve(ir, blobs);
  return r ? "ok" : std::string(r.error().kind_text()) + ": " + r.error().message;
}

TEST(RenderErrors, KindTextsInTableOrder) {
  // The position in this list is the numeric value of the RenderKind, so a kind inserted in the
  // middle of the enum moves every later entry and must be inserted at the same place here.
  const char* want[] = {"ir-version", "media-mime-refused", "link-scheme-refused", "media-blob-missing",
                        "media-blob-undeclared", "image-media-unknown", "para-leading-ambiguous", "table-ragged",
                        "table-columns-mismatch", "table-column-weight", "bad-length", "bad-color",
                        "profile-payload-mismatch", "sheet-cell-span", "sheet-cell-overlap", "sheet-hole",
                        "slide-flow-columns", "slide-pad", "slide-text-size", "slide-frame", "bad-ir", "compile",
                        "pdf-export", "envelope", "output-too-large", "font-set-empty"};
  // The bound is written out and has to grow with the list. A kind added at the end of the enum is
  // not noticed by this loop until both are extended.
  for (int i = 0; i < 26; ++i) EXPECT_EQ(kind_text(static_cast<RenderKind>(i)), want[i]);
  // Doubles are printed without a needless fraction: the weight 0 reads '0', not '0.0', while -1.5
  // keeps its digits.
  EXPECT_EQ(err::table_column_weight(1, 0).message,
            "table column weight 1 is '0' \u2014 a weight must be finite and greater than zero, or the column it "
            "sizes collapses");
  EXPECT_EQ(err::slide_text_size(0, -1.5).message,
            "slide 0 sets a text size of '-1.5' \u2014 a size must be finite and greater than zero");
  EXPECT_EQ(err::compile({"a", "b"}).message, "typst refused to compile the document: a | b");
  // With no diagnostics the joined part is empty and the message ends in a colon and a space.
  EXPECT_EQ(err::compile({}).message, "typst refused to compile the document: ");
  EXPECT_EQ(err::ir_version(2).message, "IR version 2 is not 1 \u2014 this build's engine speaks version 1 only");
  // The size is one byte over the cap of 536870912, which is 512 times 1024 times 1024. The
  // message takes both numbers from its arguments.
  EXPECT_EQ(err::output_too_large(536870913, kOutputCap).message,
            "the rendered PDF is 536870913 bytes, over this build's 536870912-byte cap \u2014 refusing to hand back a "
            "file nobody asked for rather than capping it silently");
}

TEST(RenderErrors, EveryKindWithItsMessage) {
  struct Row {
    RenderError error;
    const char* kind;
    const char* message;
  };
  // Arguments of the same type differ within a row so that a swapped pair changes the text:
  // table_ragged(7, 2, 6) must read row 7, 2 cells, 6 in row 0. The span arguments 3 and 8 print
  // as 3x8, columns first.
  const std::vector<Row> rows = {
      {err::ir_version(2), "ir-version",
       "IR version 2 is not 1 \u2014 this build's engine speaks version 1 only"},
      {err::media_mime_refused("m", "text/html"), "media-mime-refused",
       "media 'm' has mime 'text/html', which is outside the whitelist image/png, image/jpeg, image/gif, image/webp, image/svg+xml"},
      {err::link_scheme_refused("ftp://x"), "link-scheme-refused",
       "a link points at 'ftp://x', whose scheme is outside the whitelist http, https, mailto, tel \u2014 a PDF link annotation is executed by the reader, so this door is the same class as the media one"},
      {err::media_blob_missing("m"), "media-blob-missing",
       "media 'm' is declared in the IR but no blob was sent for it"},
      {err::media_blob_undeclared("m"), "media-blob-undeclared",
       "blob 'm' was sent but the IR declares no media entry for it"},
      {err::image_media_unknown("m"), "image-media-unknown",
       "an image block points at media 'm', which the IR does not declare"},
      {err::para_leading_ambiguous(), "para-leading-ambiguous",
       "a paragraph states both a relative line spacing (leadingScale) and an absolute one (leadingPt) \u2014 \u00a717.3.1.33 names them as alternatives, and resolving the disagreement here would be a precedence rule nobody can see"},
      {err::table_ragged(7, 2, 6), "table-ragged",
       "table row 7 has 2 cells but row 0 has 6 \u2014 this door refuses a ragged table rather than padding it, because padding would be the engine inventing content"},
      {err::table_columns_mismatch(3, 5), "table-columns-mismatch",
       "a table declares 3 column weights for 5 columns \u2014 a weight list that does not describe the grid would draw the table at widths nobody authored"},
      {err::table_column_weight(1, 0), "table-column-weight",
       "table column weight 1 is '0' \u2014 a weight must be finite and greater than zero, or the column it sizes collapses"},
      {err::bad_length("page.width", "12qq"), "bad-length",
       "page.width = '12qq' is not a length this engine can read (use mm, cm, in or pt)"},
      {err::bad_color("page.width", "12qq"), "bad-color",
       "page.width = '12qq' is not a colour this engine can read (use #rrggbb)"},
      {err::profile_payload_mismatch("doc", "sheets"), "profile-payload-mismatch",
       "profile 'doc' carries a 'sheets' payload, which belongs to a different profile \u2014 accepting it would render one surface and silently drop the other"},
      {err::sheet_cell_span("S", 7, 4, 3, 8), "sheet-cell-span",
       "sheet 'S' has a cell at row 7, column 4 spanning 3x8, which runs off the grid"},
      {err::sheet_cell_overlap("S", 7, 4), "sheet-cell-overlap",
       "sheet 'S' places two cells on row 7, column 4 \u2014 a merge that covers a position another cell claims would paint over the numbers beside it"},
      {err::sheet_hole("S", 7, 4), "sheet-hole",
       "sheet 'S' leaves row 7, column 4 with no cell and no merge covering it \u2014 this door refuses a hole rather than padding it, because padding would be the engine inventing a cell"},
      {err::slide_flow_columns(0, 5, 2), "slide-flow-columns",
       "slide 0 asks for 5 flow columns; this build lays out 1 or 2"},
      {err::slide_pad(0, "page.width", -1.5), "slide-pad",
       "slide 0 sets page.width to '-1.5' \u2014 a page inset must be finite and not negative"},
      {err::slide_text_size(0, 9.5), "slide-text-size",
       "slide 0 sets a text size of '9.5' \u2014 a size must be finite and greater than zero"},
      {err::slide_frame(0, "x=0 y=0 width=0 height=50"), "slide-frame",
       "slide 0 places an item at x=0 y=0 width=0 height=50, which is not a box this engine can draw"},
      {err::bad_ir("r"), "bad-ir",
       "the IR is not valid JSON for this engine: r"},
      {err::compile({"a", "b"}), "compile",
       "typst refused to compile the document: a | b"},
      {err::pdf_export({"a", "b"}), "pdf-export",
       "typst compiled the document but PDF export failed: a | b"},
      {err::envelope("d"), "envelope",
       "the envelope on stdin is malformed: d"},
      {err::output_too_large(9, kOutputCap), "output-too-large",
       "the rendered PDF is 9 bytes, over this build's 536870912-byte cap \u2014 refusing to hand back a file nobody asked for rather than capping it silently"},
      {err::font_set_empty(), "font-set-empty",
       "this build embeds no usable font faces \u2014 the closed font set failed to parse"},
  };
  // Ties the table to the 26 kinds of the order test above; a row lost from the list would
  // otherwise go unseen, since the loop only checks the rows that are there.
  ASSERT_EQ(rows.size(), 26u);
  for (const auto& r : rows) {
    // Wrapping the expected kind in a string_view compares characters; two bare char pointers
    // would be compared by address.
    EXPECT_EQ(r.error.kind_text(), std::string_view(r.kind));
    EXPECT_EQ(r.error.message, r.message) << r.kind;
  }
}

// Python serves as the reference: repr gives the shortest digits that read back as the same
// double, and the "f" format of Decimal writes them without an exponent. So 1e21 becomes a 1 with
// 21 zeros and 1e-7 becomes 0.0000001.
TEST(RenderErrors, PlainNumbersMatchPythonsDecimalForm) {
  // The set covers zero, whole numbers, negatives, values that repr would write with an exponent,
  // the largest finite double and the smallest positive one.
  const double values[] = {0,      2,       0.5,    -1.5,     12.5,   1e21,   1e-7,  123456789.125,
                           1e16,   3.0e-5,  -0.001, 595.2755905511812, 1.7976931348623157e308, 5e-324, 0.1, 100};
  std::string script = "from decimal import Decimal\nfor x in [";
  for (double v : values) {
    char buf[64];
    // Seventeen significant digits identify a double exactly, so Python works on the same value:
    // 0.1 is sent as 0.10000000000000001 and repr turns it back into 0.1.
    std::snprintf(buf, sizeof buf, "%.17g,", v);
    script += buf;
  }
  // Drops a closing ".0", as plain_number does for whole values. The Python code may use only
  // double quotes, because the shell command wraps it in single ones.
  script += "]:\n  s = format(Decimal(repr(x)), \"f\")\n  print(s[:-2] if s.endswith(\".0\") else s)\n";
  FILE* p = ::popen(("python3 -c '" + script + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Has to hold the longest line whole, or fgets would split it and shift every later comparison.
  // The smallest double needs the most room, with 324 digits after the point.
  char line[2048];
  for (double v : values) {
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    std::string want(line);
    // Removes the newline that fgets keeps.
    want.pop_back();
    EXPECT_EQ(plain_number(v), want) << v;
  }
  ::pclose(p);
}

// Each row is a complete IR and the exact outcome. Several rows carry two faults at once to pin
// which one is reported, so reordering the checks can break this test even when every single check
// still works.
TEST(Checks, EdgeCasesWithTheirMessages) {
  struct Row {
    std::string text;
    std::string want;
  };
  // Rows are laid on a grid of two columns, A and B. In the overlap row, the second cell of row 0
  // has rowspan 2 and so covers row 1, column 1; the colspan 2 cell starting at row 1, column 0
  // reaches the same place and is refused there. With the rowspan in column 0 instead, the single
  // cell of row 1 moves on to column 1 and the grid is full.
  auto sheet = [](const std::string& rows) {
    return doc(R"(,"sheets":[{"name":"S","columns":["A","B"],"rows":)" + rows + "}]", "sheet");
  };
  // The argument may hold several slides separated by commas; that is how a fault on slide 1,
  // counted from zero, is produced. A pad of -0.0 passes as not negative, so the row that has it
  // reports padYPt.
  auto slide = [](const std::string& s) { return doc(R"(,"slides":[)" + s + "]", "slides"); };
  // Takes any block, not just paragraphs; the table and image rows use it too.
  auto para = [](const std::string& b) { return doc(R"(,"blocks":[)" + b + "]"); };
  const std::vector<Row> rows = {
      {doc(""), "ok"},
      {doc("", "sheet"), "ok"},
      {doc("", "slides"), "ok"},
      {doc(R"(,"blocks":[{"kind":"rule"}])", "sheet"),
       "profile-payload-mismatch: profile 'sheet' carries a 'blocks' payload, which belongs to a different profile "
       "\u2014 accepting it would render one surface and silently drop the other"},
      {R"({"version":2,"profile":"doc","page":["x","y",["1","2","3","4"]],"meta":["T"]})",
       "ir-version: IR version 2 is not 1 \u2014 this build's engine speaks version 1 only"},
      {doc(R"(,"blocks":[{"kind":"rule"}],"sheets":[{"name":"S","columns":[],"rows":[]}])", "slides"),
       "profile-payload-mismatch: profile 'slides' carries a 'blocks' payload, which belongs to a different profile "
       "\u2014 accepting it would render one surface and silently drop the other"},
      {R"({"version":1,"profile":"doc","page":[" 12 qq","1pt",["1pt","1pt","1pt","1pt"]],"meta":["T"]})",
       "bad-length: page.width = ' 12 qq' is not a length this engine can read (use mm, cm, in or pt)"},
      {R"({"version":1,"profile":"doc","page":["1pt","1pt",["1pt","1PT","1pt","1pt"]],"meta":["T"]})",
       "bad-length: page.margins.right = '1PT' is not a length this engine can read (use mm, cm, in or pt)"},
      {para(R"({"kind":"paragraph","spans":[{"text":"x","marks":[["link","ftp://x"]]}],"metrics":{"leadingPt":1,"leadingScale":1}})"),
       "link-scheme-refused: a link points at 'ftp://x', whose scheme is outside the whitelist http, https, mailto, "
       "tel \u2014 a PDF link annotation is executed by the reader, so this door is the same class as the media one"},
      {para(R"({"kind":"heading","level":1,"spans":[],"metrics":{"leadingPt":1,"leadingScale":1}})"),
       "para-leading-ambiguous: a paragraph states both a relative line spacing (leadingScale) and an absolute one "
       "(leadingPt) \u2014 \u00a717.3.1.33 names them as alternatives, and resolving the disagreement here would be "
       "a precedence rule nobody can see"},
      {para(R"({"kind":"paragraph","spans":[{"text":"x","marks":[["link","HTTPS://x"],["link"," mailto:"],["link","tel:1"]]}]})"), "ok"},
      {para(R"({"kind":"paragraph","spans":[{"text":"x","marks":[["link","#frag"]]}]})"),
       "link-scheme-refused: a link points at '#frag', whose scheme is outside the whitelist http, https, mailto, "
       "tel \u2014 a PDF link annotation is executed by the reader, so this door is the same class as the media one"},
      {para(R"({"kind":"paragraph","spans":[{"text":"x","marks":[["link","a_b:x"]]}]})"),
       "link-scheme-refused: a link points at 'a_b:x', whose scheme is outside the whitelist http, https, mailto, "
       "tel \u2014 a PDF link annotation is executed by the reader, so this door is the same class as the media one"},
      {para(R"({"kind":"table","header":false,"rows":[[[],[]],[[],[]],[[],[],[]]]})"),
       "table-ragged: table row 2 has 3 cells but row 0 has 2 \u2014 this door refuses a ragged table rather than "
       "padding it, because padding would be the engine inventing content"},
      {para(R"({"kind":"table","header":false,"rows":[],"columns":[1]})"),
       "table-columns-mismatch: a table declares 1 column weights for 0 columns \u2014 a weight list that does not "
       "describe the grid would draw the table at widths nobody authored"},
      {para(R"({"kind":"table","header":false,"rows":[],"columns":[]})"), "ok"},
      {para(R"({"kind":"table","header":false,"rows":[[[],[]]],"columns":[1,-2]})"),
       "table-column-weight: table column weight 1 is '-2' \u2014 a weight must be finite and greater than zero, or "
       "the column it sizes collapses"},
      {para(R"({"kind":"image","id":"nope","alt":""})"),
       "image-media-unknown: an image block points at media 'nope', which the IR does not declare"},
      {sheet(R"([{"label":"1","cells":[{"colspan":2}]},{"label":"2","cells":[{},{}]}])"), "ok"},
      {sheet(R"([{"label":"1","cells":[{"rowspan":2},{}]},{"label":"2","cells":[{}]}])"), "ok"},
      {sheet(R"([{"label":"1","cells":[{},{"rowspan":2}]},{"label":"2","cells":[{"colspan":2}]}])"),
       "sheet-cell-overlap: sheet 'S' places two cells on row 1, column 1 \u2014 a merge that covers a position "
       "another cell claims would paint over the numbers beside it"},
      {sheet(R"([{"label":"1","cells":[{},{},{}]},{"label":"2","cells":[{},{}]}])"),
       "sheet-cell-span: sheet 'S' has a cell at row 0, column 2 spanning 1x1, which runs off the grid"},
      {sheet(R"([{"label":"1","cells":[{},{}]},{"label":"2","cells":[{}]}])"),
       "sheet-hole: sheet 'S' leaves row 1, column 1 with no cell and no merge covering it \u2014 this door refuses "
       "a hole rather than padding it, because padding would be the engine inventing a cell"},
      {sheet(R"([{"label":"1","cells":[{"colspan":0},{}]},{"label":"2","cells":[{},{}]}])"),
       "sheet-cell-span: sheet 'S' has a cell at row 0, column 0 spanning 0x1, which runs off the grid"},
      {sheet(R"([{"label":"1","cells":[{"fill":"#AbCdEf"},{"color":"#abc"}]},{"label":"2","cells":[{},{}]}])"),
       "bad-color: sheet.cell.color = '#abc' is not a colour this engine can read (use #rrggbb)"},
      {slide(R"({"flowColumns":3,"items":[]})"), "slide-flow-columns: slide 0 asks for 3 flow columns; this build lays out 1 or 2"},
      {slide(R"({"items":[]},{"flowColumns":0,"items":[]})"), "slide-flow-columns: slide 1 asks for 0 flow columns; this build lays out 1 or 2"},
      {slide(R"({"padXPt":-0.0,"padYPt":-1,"items":[]})"),
       "slide-pad: slide 0 sets padYPt to '-1' \u2014 a page inset must be finite and not negative"},
      {slide(R"({"items":[{"style":{"sizePt":0},"blocks":[]}]})"),
       "slide-text-size: slide 0 sets a text size of '0' \u2014 a size must be finite and greater than zero"},
      {slide(R"({"items":[{"frame":[0,0,0,50],"blocks":[]}]})"),
       "slide-frame: slide 0 places an item at x=0 y=0 width=0 height=50, which is not a box this engine can draw"},
      {slide(R"({"items":[{"frame":[-10,12.5,10,10],"blocks":[]}]})"), "ok"},
      {slide(R"({"items":[{"style":{"color":" #000000"},"blocks":[]}]})"),
       "bad-color: slide.item.color = ' #000000' is not a colour this engine can read (use #rrggbb)"},
      {slide(R"({"items":[{"blocks":[{"kind":"image","id":"x","alt":""}]}]})"),
       "image-media-unknown: an image block points at media 'x', which the IR does not declare"},
  };
  for (const auto& r : rows) EXPECT_EQ(check(r.text), r.want) << r.text;
}

TEST(Checks, MediaAndLengths) {
  // The whitelist is compared exactly: neither upper case nor the common misspelling image/jpg in
  // the next case is accepted.
  EXPECT_EQ(check(doc(R"(,"media":{"a":{"mime":"IMAGE/PNG"}})")),
            "media-mime-refused: media 'a' has mime 'IMAGE/PNG', which is outside the whitelist image/png, "
            "image/jpeg, image/gif, image/webp, image/svg+xml");
  EXPECT_EQ(check(doc(R"(,"media":{"a":{"mime":"image/jpg"}})")).substr(0, 18), "media-mime-refused");
  EXPECT_EQ(check(doc(R"(,"media":{"a":{"mime":"image/png"}})")),
            "media-blob-missing: media 'a' is declared in the IR but no blob was sent for it");
  // Blobs and declarations must match in both directions. Here 'a' has both, so the blob left over
  // is the one reported.
  EXPECT_EQ(check(doc(R"(,"media":{"a":{"mime":"image/png"}})"), {{"a", "x"}, {"b", "y"}}),
            "media-blob-undeclared: blob 'b' was sent but the IR declares no media entry for it");
  // One image for each width rule: 100 pixels fit the column, 800 pixels do not, and 0 counts as
  // no known width.
  auto ir = parsed(doc(R"(,"media":{"a":{"mime":"image/png","width":100},"b":{"mime":"image/png","width":800},"c":{"mime":"image/gif","width":0}})"));
  // Set on the parsed IR, so the check sees three columns over the same page: 481.88976377952764 /
  // 3 = 160.62992125984255pt for each, with no gutter taken off.
  ir.page.columns = 3;
  auto r = check_and_resolve(ir, {{"a", ""}, {"b", ""}, {"c", ""}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->page.width_pt, 595.2755905511812);
  EXPECT_EQ(r->page.margin_left_pt, 56.69291338582678);
  // Pixels become points by a factor of 0.75, so 100 gives 75. The 800 pixel image would be 600pt
  // and is cut to the column width, and the one of width 0 takes the full column.
  EXPECT_EQ(r->media.at("a").width_pt, 75.0);
  EXPECT_EQ(r->media.at("b").width_pt, 160.62992125984255);
  EXPECT_EQ(r->media.at("c").width_pt, 160.62992125984255);
  // The mount path is the rank of the id among the sorted ids: a is 0, b is 1, c is 2.
  EXPECT_EQ(r->media.at("c").path, "/media/2");
  // Zero columns count as one, so the wide image may now take the whole width between the margins.
  ir.page.columns = 0;
  r = check_and_resolve(ir, {{"a", ""}, {"b", ""}, {"c", ""}});
  EXPECT_EQ(r->media.at("b").width_pt, 481.88976377952764);
  // The left margin alone is wider than the 210mm page, which makes the content width negative.
  // The image width then stops at 1pt instead of becoming zero or negative.
  ir.page.margins.left = "300mm";
  r = check_and_resolve(ir, {{"a", ""}, {"b", ""}, {"c", ""}});
  EXPECT_EQ(r->media.at("a").width_pt, 1.0);
  // The expected values repeat a particular order of arithmetic, because the comparison is exact
  // to the last bit. Spaces around the number and the unit, a plus sign, a missing digit on one
  // side of the point and an exponent are all accepted.
  const std::pair<const char*, double> lengths[] = {{"12mm", 12 * 72 / 25.4}, {" 1 in ", 72}, {"+.5pt", 0.5},
                                                    {"2.cm", 2 * (72 / 2.54)}, {"1e1pt", 10}, {"0pt", 0}, {"-0pt", 0}};
  // The fallback -1 cannot be mistaken for a parsed length, since negative lengths are refused.
  // The case "-0pt" still passes: negative zero compares equal to 0.
  for (auto [t, v] : lengths) EXPECT_EQ(parse_length("p", t).value_or(-1), v) << t;
  // Refused are upper-case units, a number or unit on its own, negative and non-finite values,
  // unknown units, a space inside the number, a decimal comma and an exponent with no digits
  // before it.
  for (auto t : {"12MM", "mm", "12", "-1pt", "12px", "inf pt", "nan pt", "1 2pt", "1,5pt", "", "e5pt"})
    EXPECT_FALSE(parse_length("p", t)) << t;
}

TEST(TemplateData, TheExampleLineByteForByte) {
  auto ir = parsed(doc(R"(,"blocks":[{"kind":"paragraph","spans":[{"text":"Hi"}]}])"));
  auto r = check_and_resolve(ir, {});
  ASSERT_TRUE(r);
  // Absent optional parts are still written, as null or as an empty list, so the template data
  // keeps one shape whatever the IR left out.
  EXPECT_EQ(write_template_data(*r),
            R"({"version":1,"profile":"doc","page":{"width_pt":595.2755905511812,"height_pt":841.8897637795277,"margin_top_pt":56.69291338582678,"margin_right_pt":56.69291338582678,"margin_bottom_pt":56.69291338582678,"margin_left_pt":56.69291338582678,"columns":1,"numbering":null,"header":null,"footer":null},"meta":{"title":"T","author":[]},"blocks":[{"kind":"paragraph","spans":[{"text":"Hi"}]}],"sheets":[],"slides":[],"media":{}})");
  // Media members in byte order of their ids, mounted under their rank.
  ir = parsed(R"({"version":1,"profile":"slides","page":{"width":"100pt","height":"10pt","margins":["0pt","0pt","0pt","0pt"],"columns":0,"header":[],"footer":[{"kind":"page"}]},"meta":{"title":"q\"\\\t\u0001","author":"A"},"slides":[{"padXPt":0,"items":[]}],"media":{"logo":{"mime":"image/png","width":100},"\"":{"mime":"image/gif"}}})");
  // The id made of one double quote is byte 0x22 and sorts before "logo", so it becomes /media/0
  // although the IR declares it second.
  r = check_and_resolve(ir, {{"logo", "x"}, {"\"", "y"}});
  ASSERT_TRUE(r) << r.error().message;
  // Pins the normal forms: an empty header list stays [] and does not turn into null, 0 columns
  // becomes 1, a single author becomes a list, and whole point values keep their ".0". A slide
  // without flowColumns gets 1, and its padXPt of 0 is left out. The gif has no width and fills
  // the 100pt page.
  EXPECT_EQ(write_template_data(*r),
            R"({"version":1,"profile":"slides","page":{"width_pt":100.0,"height_pt":10.0,"margin_top_pt":0.0,"margin_right_pt":0.0,"margin_bottom_pt":0.0,"margin_left_pt":0.0,"columns":1,"numbering":null,"header":[],"footer":[{"kind":"page"}]},"meta":{"title":"q\"\\\t\u0001","author":["A"]},"blocks":[],"sheets":[],"slides":[{"flowColumns":1,"items":[]}],"media":{"\"":{"mime":"image/gif","path":"/media/0","width_pt":100.0},"logo":{"mime":"image/png","path":"/media/1","width_pt":75.0}}})");
}

// A stand-in engine: records whether it was called and answers what it is told.
class FakeEngine final : public TypstEngine {
 public:
  // Thirteen bytes long, which is where "PDF 13" in the tests comes from. A test replaces it to
  // play a failure or an oversized result.
  std::expected<std::string, EngineFailure> answer = std::string("%PDF-1.7 fake");
  // Lets a test prove that a refusal came before the engine was reached.
  int calls = 0;
  // A copy of the file map from the latest call, so it can be examined after the render has
  // returned.
  FileMap seen;
  std::expected<std::string, EngineFailure> compile_pdf(const FileMap& files,
                                                        const std::vector<std::string_view>&) override {
    ++calls;
    seen = files;
    return answer;
  }
};

// Sends the IR and blobs through the real envelope encoding, so decoding is exercised as well. A
// success is reduced to its size, because some answers here are half a gigabyte.
std::string run(FakeEngine& e, const std::string& ir, const pdf::BlobMap& blobs = {},
                std::vector<std::string_view> fonts = embedded_fonts()) {
  auto r = render_envelope(pdf::encode_envelope(ir, blobs), e, fonts);
  return r ? "PDF " + std::to_string(r->size()) : std::string(r.error().kind_text()) + ": " + r.error().message;
}

TEST(Pipeline, StagesWithAFakeEngine) {
  FakeEngine e;
  EXPECT_EQ(run(e, doc("")), "PDF 13");
  EXPECT_EQ(e.seen.size(), 3u);  // main, shared, data: a document without media mounts three files
  EXPECT_EQ(e.seen.at("/templates/main.typ"), embedded_file("templates/doc.typ"));
  // The cap is inclusive: exactly 536870912 bytes pass, and one byte more is refused.
  e.answer = std::string(kOutputCap, 'p');
  EXPECT_EQ(run(e, doc("")), "PDF 536870912");
  e.answer = std::string(kOutputCap + 1, 'p');
  EXPECT_EQ(run(e, doc("")).substr(0, 48), "output-too-large: the rendered PDF is 536870913 ");
  e.answer = std::unexpected(EngineFailure{EngineFailure::Stage::Compile, {"a", "b"}});
  EXPECT_EQ(run(e, doc("")), "compile: typst refused to compile the document: a | b");
  // A World failure, raised while the engine's input files are set up, is reported as bad-ir and
  // not as a compile error. The other two stages keep kinds of their own.
  e.answer = std::unexpected(EngineFailure{EngineFailure::Stage::World, {"file is not valid UTF-8"}});
  EXPECT_EQ(run(e, doc("")), "bad-ir: the IR is not valid JSON for this engine: file is not valid UTF-8");
  e.answer = std::unexpected(EngineFailure{EngineFailure::Stage::Export, {"x"}});
  EXPECT_EQ(run(e, doc("")), "pdf-export: typst compiled the document but PDF export failed: x");
  // Kept in a named string because the font list holds only views; the bytes must outlive the
  // call.
  std::string garbage = "not a font at all";
  // Starts the count again: every render from here to the check for zero must be refused before
  // the engine is called.
  e.calls = 0;
  EXPECT_EQ(run(e, doc(""), {}, {garbage}),
            "font-set-empty: this build embeds no usable font faces \u2014 the closed font set failed to parse");
  // Row 0 has one cell and row 1 has none, so the check stage refuses the table.
  EXPECT_EQ(run(e, doc(R"(,"blocks":[{"kind":"table","header":false,"rows":[[[]],[]]}])")).substr(0, 13), "table-ragged:");
  // Text after the end of the JSON value is an error, not ignored.
  EXPECT_EQ(run(e, doc("") + " x").substr(0, 44), "bad-ir: the IR is not valid JSON for this en");
  // The envelope is well formed here and only the IR inside it is empty, which gives bad-ir. The
  // empty envelope at the end of the test fails earlier, with the envelope message.
  EXPECT_EQ(run(e, ""), "bad-ir: the IR is not valid JSON for this engine: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(e.calls, 0);
  auto env = render_envelope("", e, embedded_fonts());
  EXPECT_EQ(env.error().message, "the envelope on stdin is malformed: truncated before a length");
}

// Media ids are free text from the IR. Joined to a path, "../templates/shared.typ" would lead from
// /media to the shared template, so only the rank of an id may appear in the mounted paths.
TEST(Pipeline, MediaIdsNeverBecomePaths) {
  FakeEngine e;
  std::string media = R"(,"media":{"":{"mime":"image/png"},"a/../b":{"mime":"image/png"},"../templates/shared.typ":{"mime":"image/png"},"..":{"mime":"image/png"}})";
  EXPECT_EQ(run(e, doc(media), {{"", "1"}, {"a/../b", "2"}, {"../templates/shared.typ", "3"}, {"..", "4"}}), "PDF 13");
  std::vector<std::string> paths;
  for (const auto& [p, b] : e.seen) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"/ir.json", "/media/0", "/media/1", "/media/2", "/media/3",
                                             "/templates/main.typ", "/templates/shared.typ"}));
  // The path list alone would not show an overwritten entry, so the content of the shared template
  // is compared too.
  EXPECT_EQ(e.seen.at("/templates/shared.typ"), embedded_file("templates/shared.typ"));
}

// The sfnt table directory names a variations table.
bool has_fvar(std::string_view face) {
  // An sfnt header takes 12 bytes; anything shorter has no table directory to look at.
  if (face.size() < 12) return false;
  // The table count is a big-endian 16-bit number at byte 4. The casts keep a byte above 0x7F from
  // being sign-extended and spoiling the sum.
  const std::size_t tables = (static_cast<unsigned char>(face[4]) << 8) | static_cast<unsigned char>(face[5]);
  // Directory records are 16 bytes each and begin with a four-byte tag. Record i ends at 12 + 16 *
  // (i + 1), and the loop stops as soon as that lies past the data, even if the header promises
  // more tables.
  for (std::size_t i = 0; i < tables && 12 + 16 * (i + 1) <= face.size(); ++i)
    if (face.substr(12 + 16 * i, 4) == "fvar") return true;
  return false;
}

TEST(Fonts, InterIsOneVariableFaceBeforeTheStaticFacesOfTheOthers) {
  auto fonts = embedded_fonts();
  ASSERT_EQ(fonts.size(), 7u);
  // Seven blobs give seven loaded faces: none is dropped, and none counts more than once.
  EXPECT_EQ(load_font_set(fonts).size(), 7u);
  // The position matters: the variable Inter face has to be first, and the loop below checks that
  // no later face has an fvar table.
  EXPECT_TRUE(has_fvar(fonts[0]));
  for (std::size_t i = 1; i < fonts.size(); ++i) EXPECT_FALSE(has_fvar(fonts[i])) << i;
  // Its bold is made from the weight axis: a bold line is wider than the same line regular.
  auto engine = node_engine();
  // Only the Inter face is handed over and fallback is off, so the bold text cannot be set from
  // another family.
  auto pdf = engine->compile_pdf(
      {{"/templates/main.typ", "#set text(font: \"Inter\", fallback: false)\nWWWW\n\n#text(weight: \"bold\")[WWWW]\n"}},
      load_font_set({fonts[0]}));
  ASSERT_TRUE(pdf) << (pdf ? "" : pdf.error().messages.at(0));
  testing::TempDir dir;
  testing::write_file(dir.path() / "b.pdf", *pdf);
  // pdffonts lists the names of the fonts inside the PDF, so finding Inter-Bold there shows that a
  // bold instance was made from the one variable face.
  const std::string fonts_used = testing::run_capture("pdffonts '" + (dir.path() / "b.pdf").string() + "'");
  EXPECT_NE(fonts_used.find("Inter-Bold"), std::string::npos) << fonts_used;
  // A hundred bytes hold the header and at most five whole directory records, but no complete
  // font. Such a face is left out, which leaves an empty set and no error.
  std::string cut(fonts[0].substr(0, 100));
  EXPECT_TRUE(load_font_set({cut}).empty());
}

TEST(NodeEngine, AFileOutsideTheWorldIsNotFound) {
  auto engine = node_engine();
  // The path is looked up among the mounted files, where the main template is the only entry, and
  // not on the host's disk. The message therefore repeats the path as the template wrote it.
  FileMap files{{"/templates/main.typ", "#read(\"/etc/passwd\")"}};
  auto r = engine->compile_pdf(files, load_font_set(embedded_fonts()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, EngineFailure::Stage::Compile);
  EXPECT_EQ(r.error().messages, std::vector<std::string>{"file not found (searched at /etc/passwd)"});
}

TEST(NodeEngine, CompileErrorsKeepTheirMessagesWithoutTheCallTrace) {
  auto engine = node_engine();
  // The error is raised only at n == 0, beneath thirty nested calls, so a long call trace has to
  // be dropped as well as a short one.
  std::string deep = "#let f(n) = if n == 0 { heading(level: 0)[x] } else { f(n - 1) }\n#f(30)\n";
  // An empty list means the wording is left open: the syntax error in the last row must give at
  // least one message, but its text is not pinned.
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {"#let f() = heading(level: 0)[x]\n#let g() = f()\n#g()\n", {"number must be positive"}},
      {deep, {"number must be positive"}},
      {"#let a = 1 +\n#(\"x\" + 1)\n", {}},
  };
  for (const auto& [source, want] : rows) {
    auto r = engine->compile_pdf({{"/templates/main.typ", source}}, load_font_set(embedded_fonts()));
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().stage, EngineFailure::Stage::Compile);
    for (const auto& m : r.error().messages) EXPECT_FALSE(m.starts_with("while calling")) << m;
    if (!want.empty()) EXPECT_EQ(r.error().messages, want) << source;
    else EXPECT_FALSE(r.error().messages.empty()) << source;
  }
}

TEST(NodeEngine, AMissingNodeIsACompileFailureNamingTheCause) {
  // A process that cannot be started is reported as a Compile failure, in the same form as a
  // template error, so callers need no separate path for it. The system's reason is part of the
  // message.
  auto engine = make_node_engine(NodeSetup{"/nonexistent/node", "/nonexistent/modules"});
  auto r = engine->compile_pdf({{"/templates/main.typ", "x"}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, EngineFailure::Stage::Compile);
  EXPECT_EQ(r.error().messages.at(0),
            "the typesetting engine could not start: /nonexistent/node: No such file or directory (os error 2)");
  // A node without the package: it ends without an answer.
  engine = make_node_engine(NodeSetup{HALM_NODE_PATH_FOR_TESTS, "/nonexistent/modules"});
  r = engine->compile_pdf({{"/templates/main.typ", "x"}}, {});
  ASSERT_FALSE(r);
  // Only the beginning is compared, because what follows the colon is node's own error output.
  EXPECT_TRUE(r.error().messages.at(0).starts_with("the typesetting engine ended with exit code: 1 without an answer: "))
      << r.error().messages.at(0);
}

// The engine's answer is taken whole or called broken: a cut PDF, a length
// that overruns, junk after the record or a node that dies mid-answer never
// pass as a PDF.
TEST(NodeEngine, AnswersAreReadWholeOrCalledBroken) {
  using namespace std::string_literals;
  const std::string broken = "the typesetting engine's answer is broken: ";
  // Builds a success record: a zero status byte, the length as eight bytes with the lowest first,
  // then the body. The length is passed separately so that a row can state one that does not fit
  // the body.
  auto pdf = [](std::string_view body, std::uint64_t len) {
    std::string out(1, '\0');
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    return out + std::string(body);
  };
  // Flattens a decoded answer into one line: "PDF " and the bytes, or the stage name followed by
  // each message after a bar.
  auto said = [](std::string_view out) {
    auto r = decode_engine_output(out);
    if (r) return "PDF " + *r;
    // Indexed by the numeric value of the stage, so the names must stay in the order of the Stage
    // enum.
    const char* stage[] = {"world", "compile", "export"};
    std::string s = stage[static_cast<int>(r.error().stage)];
    for (const auto& m : r.error().messages) s += " | " + m;
    return s;
  };
  // An empty want asks only for a broken answer at the compile stage, whatever reason follows the
  // prefix. It is used where the JSON itself is malformed or incomplete.
  struct Row {
    std::string out;
    std::string want;
  };
  // The s suffix keeps zero bytes that a plain literal would end at. The length of all ones is
  // there because adding the nine header bytes to it would wrap round to 8, so a bounds check
  // built on that sum would be fooled. The compile row also shows that the directory
  // /nonexistent/halm-render is cut from messages, leaving /x.typ.
  const std::vector<Row> rows = {
      {pdf("%PDF-", 5), "PDF %PDF-"},
      {pdf("", 0), "PDF "},
      {"", "compile | " + broken + "it is empty"},
      {"\0\5\0\0\0"s, "compile | " + broken + "the PDF length is cut short"},
      {pdf("%PDF", 5), "compile | " + broken + "the PDF length does not match its bytes"},
      {pdf("%PDF-x", 5), "compile | " + broken + "the PDF length does not match its bytes"},
      {pdf("", ~std::uint64_t{0}), "compile | " + broken + "the PDF length does not match its bytes"},
      {"\2{}"s, "compile | " + broken + "unknown status"},
      {"\1{\"stage\":\"compile\",\"messages\":[\"a\",\"/nonexistent/halm-render/x.typ\"]}"s, "compile | a | /x.typ"},
      {"\1{\"stage\":\"world\",\"messages\":[]}"s, "world"},
      {"\1{\"stage\":\"export\",\"messages\":[\"e\"]}"s, "export | e"},
      {"\1{\"stage\":\"link\",\"messages\":[]}"s, "compile | " + broken + "unknown stage"},
      {"\1{\"stage\":\"compile\"}"s, ""},
      {"\1{\"stage\":\"compile\",\"messages\":[]} junk"s, ""},
      {"\1{\"stage\":\"compile\",\"mess"s, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.out);
    if (r.want.empty()) EXPECT_TRUE(said(r.out).starts_with("compile | " + broken)) << said(r.out);
    else EXPECT_EQ(said(r.out), r.want);
  }

  // Through the process: a fake node that answers, then ends as told. The
  // fakes read their input first, as node does (their PATH is under the
  // missing root, so the reader is named whole).
  testing::TempDir dir;
  // Writes the body into a shell script and uses it as the node binary, so the process handling is
  // tested with exact bytes and a chosen way of ending.
  auto run = [&](const std::string& body) {
    auto node = dir.path() / "node";
    testing::write_file(node, "#!/bin/sh\n/bin/cat >/dev/null\n" + body + "\n");
    // A newly written file is not executable, and without this the run would end in the
    // could-not-start message.
    std::filesystem::permissions(node, std::filesystem::perms::owner_all);
    auto r = make_node_engine(NodeSetup{node, dir.path()})->compile_pdf({{"/templates/main.typ", "x"}}, {});
    return r ? "PDF " + *r : r.error().messages.at(0);
  };
  // printf takes octal escapes: a zero status, then length 5 in eight bytes. The doubled percent
  // sign prints one, so the body is the five bytes %PDF-.
  EXPECT_EQ(run(R"(printf '\000\005\000\000\000\000\000\000\000%%PDF-')"), "PDF %PDF-");
  // Octal 011 is 9, but only five bytes follow, as with a PDF cut off in transit.
  EXPECT_EQ(run(R"(printf '\000\011\000\000\000\000\000\000\000%%PDF-')"),
            broken + "the PDF length does not match its bytes");
  // A normal exit is not enough without output. As nothing was written to stderr, the message ends
  // without a colon.
  EXPECT_EQ(run("exit 0"), "the typesetting engine ended with exit code: 0 without an answer");
  // The record itself is complete and correct, yet the exit code of 1 overrules it; the text from
  // stderr is added as the reason.
  EXPECT_EQ(run(R"(printf '\000\005\000\000\000\000\000\000\000%%PDF-'; echo gone >&2; exit 1)"),
            "the typesetting engine ended with exit code: 1 without an answer: gone");
  // The script kills itself after a short record. The signal is reported and not the wrong length,
  // so the way the process ended is judged before its output, and the directory prefix is cut from
  // stderr text too.
  EXPECT_EQ(run(R"(printf '\000\011\000\000\000\000\000\000\000%%PDF-'; echo /nonexistent/halm-render/w >&2; kill -KILL $$)"),
            "the typesetting engine ended with signal: 9 (SIGKILL) without an answer: /w");
}

}  // namespace
}  // namespace halm::render

namespace halm::render {
namespace {

TEST(Worker, AnyOtherArgumentListGivesTheUsageRecord) {
  // One argument too many is enough to be refused, even though --render-pdf itself is right. The
  // array ends in a null pointer, as the one given to main does.
  const char* argv[] = {"halm", "--render-pdf", "extra", nullptr};
  ::testing::internal::CaptureStderr();
  int code = worker_main(3, argv);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 3);
  // The usage error is a single JSON line on stderr, so a calling program can read it by its kind;
  // the exit code for it is 3.
  EXPECT_EQ(err, "{\"kind\":\"usage\",\"message\":\"usage: <binary> --render-pdf < envelope > out.pdf\"}\n");
}

}  // namespace
}  // namespace halm::render

namespace halm::render {
namespace {

// The templates treat the IR as data: no evaluation, no plug-in, no package,
// no file but the data document, no clock, no font beyond the embedded ones.
TEST(Templates, LintOfTheEmbeddedTemplates) {
  const char* names[] = {"templates/doc.typ", "templates/sheet.typ", "templates/slides.typ", "templates/shared.typ"};
  for (const char* name : names) {
    std::string t(embedded_file(name));
    SCOPED_TRACE(name);
    // Has to come first: an empty template contains none of the banned words and would pass the
    // search below.
    ASSERT_FALSE(t.empty());
    // A plain text search, so it also hits comments and longer names: a function called retrieval(
    // would count as eval(. The entry made of a quote and an at sign catches package imports.
    for (const char* banned : {"eval(", "plugin(", "\"@", "datetime", "read(", "yaml(", "toml(", "csv(", "xml(", "cbor("})
      EXPECT_EQ(t.find(banned), std::string::npos) << banned;
    std::size_t at = 0;
    while ((at = t.find("json(", at)) != std::string::npos) {
      // Reading JSON is allowed for the data document alone. The 16 characters compared are the
      // whole call, closing bracket included, so a longer path or an extra argument fails.
      EXPECT_EQ(t.compare(at, 16, "json(\"/ir.json\")"), 0) << t.substr(at, 30);
      // Steps past the five characters just found; otherwise the search would return the same
      // place for ever.
      at += 5;
    }
    at = 0;
    while ((at = t.find("#import ", at)) != std::string::npos) {
      // The 32 characters run through the colon, so an import must name the shared template and
      // list what it takes from it.
      EXPECT_EQ(t.compare(at, 32, "#import \"/templates/shared.typ\":"), 0) << t.substr(at, 40);
      at += 8;
    }
    // The shared file is exempt because it is imported and never mounted as the main template. The
    // others must leave the date out of the PDF, so that the clock does not change the output, and
    // must turn off font fallback.
    if (std::string_view(name) != "templates/shared.typ") {
      EXPECT_NE(t.find("date: none"), std::string::npos);
      EXPECT_NE(t.find("fallback: false"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace halm::render
