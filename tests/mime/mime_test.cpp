/*
 * Tests the MIME parser from the outside in: splitting a message into parts, reading header blocks
 * and parameters, undoing transfer encodings and converting charsets. The parser keeps all parts
 * in one flat list, the root first, with depths and child indexes describing the tree; leaves
 * reduces that list to type and body for the table of split cases. The later tests call the
 * lower-level functions directly, and the last one follows a body through transfer decoding and
 * then charset decoding.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/charset.h"
#include "mime/mime.h"

namespace halm::mime {
namespace {

struct Leaf {
  std::string type;
  std::string body;
  bool operator==(const Leaf&) const = default;
};

std::vector<Leaf> leaves(const std::string& raw) {
  auto m = parse(raw);
  // EXPECT rather than ASSERT, which returns without a value and so cannot stand in a function
  // that returns one. A failed parse is recorded here and yields an empty list.
  EXPECT_TRUE(m.has_value());
  std::vector<Leaf> out;
  if (!m) return out;
  // A multipart in which no delimiter was found has no children either, so the type check is
  // needed to keep it from counting as a leaf.
  for (const auto& p : m->parts)
    if (p.children.empty() && !p.mimetype.starts_with("multipart/"))
      out.push_back({p.mimetype, std::string(m->encoded_body(p))});
  return out;
}

TEST(MimeSplit, DelimitersAndPartBoundaries) {
  struct Case {
    const char* what;
    std::string raw;
    std::vector<Leaf> expect;
  };
  const std::string h = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  // The line break before a delimiter belongs to the delimiter: "one\r\n--B" gives "one", and
  // "ab\n\n--B--" keeps one of its two breaks. Where the closing delimiter is missing, "last\r\n"
  // stays whole.
  const Case cases[] = {
      {"preamble and epilogue are dropped", h + "pre\r\n--B\r\n\r\none\r\n--B\r\n\r\ntwo\r\n--B--\r\nepi\r\n",
       {{"text/plain", "one"}, {"text/plain", "two"}}},
      {"empty parts between adjacent delimiters", h + "--B\r\n--B\r\n\r\nx\r\n--B\r\n--B--\r\n",
       {{"text/plain", ""}, {"text/plain", "x"}, {"text/plain", ""}}},
      {"LF line ends", "Content-Type: multipart/mixed; boundary=B\n\n--B\n\nab\n\n--B--\n", {{"text/plain", "ab\n"}}},
      {"only whole delimiter lines count",
       h + "--B\r\n\r\n--Bob\r\nx --B\r\n--B-- tail\r\n--B \t\r\n\r\ny\r\n--B--",
       {{"text/plain", "--Bob\r\nx --B\r\n--B-- tail"}, {"text/plain", "y"}}},
      {"a missing close delimiter runs to the end", h + "--B\r\n\r\nlast\r\n", {{"text/plain", "last\r\n"}}},
      {"no delimiter at all gives no parts", h + "just text\r\n", {}},
      {"part without headers starting with its body", h + "--B\r\nno headers here\r\n--B--", {{"text/plain", "no headers here"}}},
      {"nested multiparts keep their own boundaries",
       h + "--B\r\nContent-Type: multipart/alternative; boundary=C\r\n\r\n--C\r\nContent-Type: text/html\r\n\r\n<p>\r\n"
           "--C--\r\n--B\r\nContent-Type: image/png\r\n\r\nPNG\r\n--B--",
       {{"text/html", "<p>"}, {"image/png", "PNG"}}},
      {"message/rfc822 stays one opaque leaf",
       h + "--B\r\nContent-Type: message/rfc822\r\n\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B--",
       {{"message/rfc822", "Content-Type: multipart/mixed; boundary=B\r\n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(leaves(c.raw), c.expect) << c.what;
}

TEST(MimeSplit, TreeIsPreOrderWithDepths) {
  auto m = parse(
      "Content-Type: multipart/mixed; boundary=A\n\n--A\nContent-Type: multipart/alternative; boundary=C\n\n--C\n\n1\n"
      "--C\nContent-Type: text/html\n\n2\n--C--\n--A\nContent-Type: multipart/digest; boundary=D\n\n--D\n\nFrom: x\n\n3\n"
      "--D--\n--A--\n");
  ASSERT_TRUE(m);
  std::vector<std::string> types;
  std::vector<std::uint32_t> depths;
  for (const auto& p : m->parts) {
    types.push_back(p.mimetype);
    depths.push_back(p.depth);
  }
  // A part under multipart/digest defaults to message/rfc822. This one opens with a blank line, so
  // it has no headers of its own and "From: x" is already its content.
  EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                                             "multipart/digest", "message/rfc822"}));
  EXPECT_EQ(depths, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 2}));
  // Children are indexes into parts: the digest sits at 4 because the alternative at 1 and its two
  // leaves at 2 and 3 come first.
  EXPECT_EQ(m->parts[0].children, (std::vector<std::size_t>{1, 4}));
}

// Opens the given number of multiparts and closes none. The blank line before "bottom" ends an
// empty header block, so the text is a leaf: nest(3) gives three multiparts at depths 0 to 2 and a
// leaf at depth 3, four parts in all.
std::string nest(int levels) {
  std::string m;
  for (int i = 0; i < levels; ++i)
    m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  return m + "\nbottom\n";
}

TEST(MimeSplit, NestingIsCapped) {
  auto ok = parse(nest(static_cast<int>(kMaxDepth)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->parts.back().depth, kMaxDepth);
  EXPECT_EQ(ok->parts.size(), kMaxDepth + 1);
  EXPECT_FALSE(parse(nest(static_cast<int>(kMaxDepth) + 1)));
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(parse(nest(200000)));
  // Many siblings are fine.
  std::string wide = "Content-Type: multipart/mixed; boundary=B\n\n";
  for (int i = 0; i < 20000; ++i) wide += "--B\n\nx\n";
  auto w = parse(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->parts.size(), 20001u);
}

TEST(MimeHeaders, UnfoldingOrderAndOddLines) {
  std::size_t pos = 0;
  std::string block = " leading continuation\r\nSubject: a\r\n  folded\r\nTo : r@example.com\r\nX: =?utf-8?q?caf=C3=A9?=\r\n"
                      "not a header line\r\nrest";
  // pos is moved to the first line that is no header, here without a blank line before it. The
  // leading continuation has no header to join and is dropped.
  auto hs = parse_headers(block, pos);
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0].name, "Subject");
  // Unfolding removes just the line break, so both blanks of the folded line stay.
  EXPECT_EQ(hs[0].value, "a  folded");
  EXPECT_EQ(hs[1].name, "To ");
  EXPECT_EQ(hs[2].value, "caf\xC3\xA9");
  EXPECT_EQ(block.substr(pos), "not a header line\r\nrest");

  // A blank first line means an empty header block, so what looks like a header after it is body.
  auto m = parse("\r\nTo: r@example.com\r\n\r\nbody");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->root().headers.empty());
  EXPECT_EQ(m->encoded_body(m->root()), "To: r@example.com\r\n\r\nbody");

  auto latin = parse("N\xE4me: v\r\n\r\n");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->root().headers[0].name, "N\xC3\xA4me");
}

TEST(MimeParams, QuotingContinuationsAndCharsets) {
  auto p = parse_params(
      " Name = \"a;b \\\"q\\\".pdf\" ; CHARSET=UTF-8; bare; x=\"unterminated");
  // Names come back in lower case while values keep theirs. The word without a value is dropped,
  // and the quoted semicolon does not end the first parameter.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"name", "a;b \"q\".pdf"}));
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"charset", "UTF-8"}));
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"x", "unterminated"}));

  auto c = parse_params("filename=\"plain.txt\"; filename*0*=utf-8''n%C3%A4; filename*1=\"me.txt\"; size=3");
  // The numbered segments replace the plain filename, so four parameters leave two entries.
  // Segment 0 is percent-decoded in its declared charset, and segment 1 is appended to it.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(*find_param(c, "filename"), "n\xC3\xA4me.txt");
  EXPECT_EQ(*find_param(c, "size"), "3");
  EXPECT_EQ(*find_param(parse_params("name*=iso-8859-1'en'caf%E9"), "name"), "caf\xC3\xA9");
  EXPECT_EQ(*find_param(parse_params("name=\"=?utf-8?B?Y2Fmw6k=?=.txt\""), "name"), "caf\xC3\xA9.txt");
}

TEST(MimeTransfer, Base64AndQuotedPrintable) {
  EXPECT_EQ(decode_base64_mime("aGVs\r\nbG8=\r\n").value(), "hello");
  EXPECT_EQ(decode_base64_mime("aGVsbG8").value(), "hello");       // padding left out
  EXPECT_EQ(decode_base64_mime("aGk=aGk=").value(), "hihi");       // two encoded pieces in a row
  EXPECT_EQ(decode_base64_mime("a G\x01V*sbG8=").value(), "hello");  // stray bytes skipped
  // Four symbols make three bytes; the fifth holds 6 bits, too few for another byte, so the whole
  // input is refused.
  EXPECT_FALSE(decode_base64_mime("aGVsb").has_value());           // one dangling symbol
  struct Case {
    std::string in, out;
  };
  // An = before a line end joins the lines even with blanks between, and other blanks at a line
  // end are dropped. An = without two hex digits after it stays, but one that ends the input goes:
  // "a=ZZb=" gives "a=ZZb".
  const Case qp[] = {
      {"caf=C3=A9", "caf\xC3\xA9"},  {"caf=c3=a9", "caf\xC3\xA9"},     {"soft=\r\nbreak", "softbreak"},
      {"soft=  \nbreak", "softbreak"}, {"trail  \r\nx", "trail\r\nx"}, {"a=ZZb=", "a=ZZb"},
      {"lf\nend", "lf\nend"},        {"=\n", ""},
  };
  for (const auto& c : qp) EXPECT_EQ(decode_quoted_printable(c.in), c.out) << c.in;
}

TEST(Charset, LabelsTablesAndFailures) {
  struct Case {
    std::string bytes, label, out;
  };
  // Byte 80 tells two labels apart: windows-1252 makes it the euro sign, ISO-8859-1 makes it
  // U+0080. Bytes that have no character in windows-1252, such as 81, become the control character
  // of the same number.
  const Case cases[] = {
      {"\x80\x81\x8D\x8F\x90\x9D\x9F", "windows-1252", "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8"},
      {"caf\xE9", "us-ascii", "caf\xC3\xA9"},
      {"caf\xE9", "", "caf\xC3\xA9"},
      {"\x80", "ISO-8859-1", "\xC2\x80"},
      {"caf\xC3\xA9 \xFF", " UTF-8 ", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"\xC1\xC2", "koi8-r", "\xD0\xB0\xD0\xB1"},
      {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},
      {"\x82", "shift_jis", "\xEF\xBF\xBD"},  // cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(decode_charset(c.bytes, c.label).value(), c.out) << c.label;
  EXPECT_FALSE(decode_charset("x", "x-no-such-charset"));
  // iconv reads suffixes out of a name; a label from a message never gets that far.
  EXPECT_FALSE(decode_charset("x", "utf-16//TRANSLIT"));
  EXPECT_FALSE(decode_charset("x", "latin1//IGNORE"));
}

TEST(MimeBody, TextDecodingFollowsTheCharset) {
  auto m = parse(
      "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: Quoted-Printable \r\n\r\ncaf=E9");
  ASSERT_TRUE(m);
  // body_bytes undoes the transfer encoding alone, and body_text also converts the charset, so E9
  // becomes C3 A9. The encoding name matches despite its capitals and trailing blank.
  EXPECT_EQ(m->body_bytes(m->root()).value(), "caf\xE9");
  EXPECT_EQ(m->body_text(m->root()).value(), "caf\xC3\xA9");
  auto u = parse("Content-Type: text/plain; charset=x-unknown\r\n\r\nabc");
  // An unknown charset makes the text fail instead of being guessed, though the label stays
  // readable on the part.
  EXPECT_FALSE(u->body_text(u->root()));
  EXPECT_EQ(u->root().charset, "x-unknown");
  auto none = parse("\r\nabc");
  EXPECT_EQ(none->root().charset, "us-ascii");
  EXPECT_EQ(none->root().disposition, "inline");
}

}  // namespace
}  // namespace halm::mime
