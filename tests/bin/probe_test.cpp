/*
 * Feeds small hand-written mails to survey_probe and checks the flags, counters and lists it
 * returns. The probe's result has two sources: a scan of the raw header lines, and a walk over the
 * parsed tree of parts. The first group of tests covers the scan, the second the walk, and a mail
 * that the parser refuses shows that the scan's flags survive on their own. The helpers crlf and
 * multipart build the messages, so the line endings and boundaries in them are exact.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailtally/probe.h"

namespace halm::mailtally {
namespace {

// Every item gets its own CRLF, so an empty item produces the blank line that ends the header
// block. Without one, the message stops inside its headers.
std::string crlf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// A header is empty only if all its lines, continuations included, hold nothing but blanks. The
// check is on text, not addresses: the group \"\":; names nobody but still counts as a value. An
// absent header is never reported as empty, so to_empty is true only together with to.
TEST(ProbeHeaderScan, ToAndCcEmptiness) {
  struct Case {
    const char* what;
    std::string msg;
    bool to, cc, to_empty, cc_empty;
  };
  const Case cases[] = {
      {"Cc last with CRLF and nothing after the colon", crlf({"To: r@example.com", "Cc:"}), true, true, false, true},
      {"Cc with a blank continuation", crlf({"To: r@example.com", "Cc: ", " ", "Subject: x", "", "b"}), true, true,
       false, true},
      {"empty quoted group", crlf({"To: r@example.com", "Cc: \"\":;", "", "b"}), true, true, false, false},
      {"address on a continuation", crlf({"To: r@example.com", "Cc:", " c@example.com", "", "b"}), true, true,
       false, false},
      {"continuation of a later header", crlf({"Cc:", "Subject: a folded", " subject line", "", "b"}), false, true,
       false, true},
      {"empty To, full Cc", crlf({"To:", "Cc: c@example.com", "", "b"}), true, true, true, false},
      {"blank before the colon", crlf({"To : r@example.com", "Cc : c@example.com", "", "b"}), true, true, false,
       false},
      {"one of two To lines has a value", crlf({"To:", "tO: r@example.com", "", "b"}), true, false, false, false},
      {"indented To is a continuation", crlf({"Subject: s", " To: r@example.com", "", "b"}), false, false, false,
       false},
      {"a line without a colon ends the current header", crlf({"Cc:", "garbage", " c@example.com", "", "b"}), false,
       true, false, true},
      {"leading blank line does not end the block", "\r\nTo: r@example.com\r\n\r\nb", true, false, false, false},
      {"after the blank line nothing is scanned", crlf({"Subject: s", "", "To: r@example.com"}), false, false,
       false, false},
  };
  for (const auto& c : cases) {
    auto p = survey_probe(c.msg);
    EXPECT_EQ(p.hdrTo, c.to) << c.what;
    EXPECT_EQ(p.hdrCc, c.cc) << c.what;
    EXPECT_EQ(p.hdrToEmpty, c.to_empty) << c.what;
    EXPECT_EQ(p.hdrCcEmpty, c.cc_empty) << c.what;
  }
}

// The header names are written in mixed case and the lines end in a bare line feed, and both must
// be accepted. The =?x?q?y?= in the body would set encWordAny if the scan ran past the blank line.
TEST(ProbeHeaderScan, NamedFlagsAndEncodedWords) {
  auto p = survey_probe(
      "Message-ID: <1@h>\nDate: Mon, 1 Sep 2026 10:00:00 -0700\nTo: r@example.com\nMime-Version: 1.0\n"
      "BCC: b@example.com\nReferences: <0@h>\nIN-REPLY-TO: <0@h>\n\nbody =?x?q?y?=\n");
  EXPECT_TRUE(p.hdrMessageId && p.hdrDate && p.hdrTo && p.hdrMime && p.hdrBcc && p.hdrRefs && p.hdrInReplyTo);
  EXPECT_FALSE(p.encWordAny);  // the body is not scanned

  struct Case {
    std::string msg;
    bool subject, any;
  };
  // The mark =? is looked for in header values, not in names or in lines without a colon, and it
  // needs no complete encoded word. On a folded Subject it sets only the general flag, since the
  // subject flag looks at the Subject line itself.
  const Case cases[] = {
      {crlf({"Subject: =?utf-8?q?a?=", "", "b"}), true, true},
      {crlf({"Subject: plain", " =?utf-8?q?a?=", "", "b"}), false, true},
      {crlf({"X-Note: =?", "", "b"}), false, true},
      {crlf({"no colon here =?utf-8?q?a?=", "", "b"}), false, false},
      {crlf({"=?: value", "", "b"}), false, false},
  };
  for (const auto& c : cases) {
    auto q = survey_probe(c.msg);
    EXPECT_EQ(q.encWordSubject, c.subject) << c.msg;
    EXPECT_EQ(q.encWordAny, c.any) << c.msg;
  }
}

TEST(ProbeHeaderScan, HostileAndEmptyInputStillGiveARecord) {
  // The length is passed because the text holds NUL bytes: 4 raw bytes and 18 characters make 22.
  auto hostile = survey_probe(std::string("\xFF\xFE\x00\x00 not a mail at all", 22));
  EXPECT_FALSE(hostile.hdrTo);
  EXPECT_FALSE(hostile.hdrDate);
  auto empty = survey_probe("");
  EXPECT_FALSE(empty.hdrTo || empty.hdrCc || empty.hdrDate || empty.parseErr);
  // A mail without headers takes the MIME defaults, text/plain in us-ascii. It is therefore one
  // plain leaf, but not a nonempty one, and the transfer encoding list stays empty because no such
  // header was seen.
  EXPECT_EQ(empty.topCt, "text/plain");
  EXPECT_EQ(empty.parts, 1u);
  EXPECT_EQ(empty.plainLeaves, 1u);
  EXPECT_EQ(empty.plainNonempty, 0u);
  EXPECT_EQ(empty.charsets, std::vector<std::string>{"us-ascii"});
  EXPECT_TRUE(empty.cte.empty());
}

// 120 nested multiparts make the parser refuse the mail. The walk's fields then keep their zero
// values, so topCt is empty here, unlike the text/plain of an empty mail. The header scan does not
// depend on the parse, so hdrTo is still set.
TEST(ProbeWalk, ParseRefusalKeepsTheHeaderFlags) {
  std::string msg = "To: r@example.com\r\n";
  for (int i = 0; i < 120; ++i)
    msg += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  auto p = survey_probe(msg);
  EXPECT_TRUE(p.parseErr);
  EXPECT_TRUE(p.hdrTo);
  EXPECT_EQ(p.topCt, "");
  EXPECT_EQ(p.parts, 0u);
  EXPECT_EQ(p.depth, 0u);
  EXPECT_TRUE(p.charsets.empty());
}

// Each part must bring its own headers and the blank line after them; a part that starts with CRLF
// has no headers. The boundary is B at this level, so a nested multipart needs a different one.
std::string multipart(const std::string& type, std::initializer_list<std::string> parts) {
  std::string m = "Content-Type: " + type + "; boundary=\"B\"\r\n\r\n";
  for (const auto& p : parts) m += "--B\r\n" + p + "\r\n";
  return m + "--B--\r\n";
}

TEST(ProbeWalk, TreeShapeCountersAndLists) {
  // Encodings are trimmed, put in lower case and listed once, in the order first seen: the second
  // part adds nothing, as its first header repeats base64 and its 7bit header is not used. The
  // third part's empty header adds an empty string, while the fourth, without the header, adds
  // none.
  auto p = survey_probe(multipart("multipart/mixed",
                                  {"Content-Type: text/plain\r\nContent-Transfer-Encoding:  BaSe64 \r\n\r\naGk=",
                                   "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: BASE64\r\n"
                                   "Content-Transfer-Encoding: 7bit\r\n\r\naGk=",
                                   "Content-Type: image/png; charset=utf-8\r\nContent-Transfer-Encoding:\r\n\r\nx",
                                   "Content-Type: image/png\r\n\r\nx"}));
  EXPECT_EQ(p.parts, 4u);
  EXPECT_EQ(p.depth, 1u);
  EXPECT_EQ(p.plainNonempty, 2u);
  EXPECT_EQ(p.cte, (std::vector<std::string>{"base64", ""}));
  EXPECT_EQ(p.charsets, (std::vector<std::string>{"us-ascii", "utf-8"}));

  // Only leaves count as parts, so two nested containers around one text give depth 2 and parts 1.
  auto nested = survey_probe(multipart(
      "multipart/mixed", {"Content-Type: multipart/alternative; boundary=\"C\"\r\n\r\n--C\r\n\r\na\r\n--C--"}));
  EXPECT_EQ(nested.depth, 2u);
  EXPECT_EQ(nested.parts, 1u);

  // With no boundary the body cannot be split, so there are no leaves and no charsets. The signed
  // flag comes from the declared type alone and is set even then.
  auto no_boundary = survey_probe("Content-Type: multipart/mixed\r\n\r\n--B\r\n\r\na\r\n--B--\r\n");
  EXPECT_EQ(no_boundary.parts, 0u);
  EXPECT_TRUE(no_boundary.charsets.empty());
  auto bare_signed = survey_probe("Content-Type: multipart/signed\r\n\r\nx");
  EXPECT_TRUE(bare_signed.isSigned);
  EXPECT_EQ(bare_signed.parts, 0u);
}

TEST(ProbeWalk, DeclarationsCidAndForwardedMessages) {
  struct Case {
    const char* part;
    std::uint32_t calNamed, calUnnamed, attachDecl, cidParts, rfc822Parts, rfc822Unnamed, otherTextual;
  };
  // A part is declared an attachment by the disposition attachment or by a name or filename;
  // inline alone is not enough. That declaration wins over a Content-ID, so an image with both
  // counts under attachDecl and not cidParts. A text part with a Content-ID is not a cid part. A
  // calendar counts as named even when only its disposition says attachment.
  const Case cases[] = {
      {"Content-Type: text/calendar\r\nContent-Disposition: attachment\r\n\r\nx", 1, 0, 1, 0, 0, 0, 0},
      {"Content-Type: text/calendar; name=a.ics\r\nContent-Disposition: inline\r\n\r\nx", 1, 0, 1, 0, 0, 0, 0},
      {"Content-Type: text/calendar\r\n\r\nx", 0, 1, 0, 0, 0, 0, 0},
      {"Content-Type: image/png\r\nContent-ID: <a>\r\nContent-Disposition: inline\r\n\r\nx", 0, 0, 0, 1, 0, 0, 0},
      {"Content-Type: image/png\r\nContent-ID: <a>\r\nContent-Disposition: inline; filename=a.png\r\n\r\nx", 0, 0, 1,
       0, 0, 0, 0},
      {"Content-Type: image/png\r\ncontent-id: <a>\r\nContent-Disposition: ATTACHMENT\r\n\r\nx", 0, 0, 1, 0, 0, 0, 0},
      {"Content-Type: text/plain\r\nContent-ID: <a>\r\n\r\nx", 0, 0, 0, 0, 0, 0, 0},
      {"Content-Type: message/rfc822; name=\"f.eml\"\r\n\r\nFrom: a@example.com\r\n\r\nx", 0, 0, 1, 0, 1, 0, 0},
      {"Content-Type: message/rfc822\r\n\r\nFrom: a@example.com\r\n\r\nx", 0, 0, 0, 0, 1, 1, 0},
      {"Content-Type: text/enriched\r\n\r\nx", 0, 0, 0, 0, 0, 0, 1},
      {"Content-Type: text/enriched\r\nContent-Disposition: inline; filename=r.txt\r\n\r\nx", 0, 0, 1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The part is wrapped in a multipart so that it is judged as a sub-part and not as the whole
    // message.
    auto p = survey_probe(multipart("multipart/mixed", {c.part}));
    EXPECT_EQ(p.calNamed, c.calNamed) << c.part;
    EXPECT_EQ(p.calUnnamed, c.calUnnamed) << c.part;
    EXPECT_EQ(p.attachDecl, c.attachDecl) << c.part;
    EXPECT_EQ(p.cidParts, c.cidParts) << c.part;
    EXPECT_EQ(p.rfc822Parts, c.rfc822Parts) << c.part;
    EXPECT_EQ(p.rfc822Unnamed, c.rfc822Unnamed) << c.part;
    EXPECT_EQ(p.otherTextualUnnamed, c.otherTextual) << c.part;
  }
  // The counter goes up for each part, but the type list holds one lower-case entry for both
  // spellings.
  auto two = survey_probe(multipart("multipart/mixed", {"Content-Type: text/enriched\r\n\r\na",
                                                        "Content-Type: TEXT/Enriched\r\n\r\nb"}));
  EXPECT_EQ(two.otherTextualUnnamed, 2u);
  EXPECT_EQ(two.otherTextualTypes, std::vector<std::string>{"text/enriched"});
  // A direct sub-part of a digest without Content-Type is a forwarded message.
  auto digest = survey_probe(multipart("multipart/digest", {"\r\nFrom: a@example.com\r\n\r\nx"}));
  EXPECT_EQ(digest.rfc822Parts, 1u);
}

TEST(ProbeWalk, HtmlSearchesFlowedAndUndeclaredBytes) {
  struct Case {
    std::string part;
    bool cid, remote, script, flowed, undecl;
  };
  const Case cases[] = {
      {"Content-Type: text/html\r\n\r\n<IMG SRC=\"HTTP://x\">", false, true, false, false, false},
      {"Content-Type: text/html\r\n\r\n<img src ='http://x'>", false, false, false, false, false},
      {"Content-Type: text/html\r\n\r\n<img src=https://x>", false, true, false, false, false},
      {"Content-Type: text/html\r\n\r\n<SCRIPT>", false, false, true, false, false},
      {"Content-Type: text/html\r\n\r\nsee CID:x", true, false, false, false, false},
      {"Content-Type: text/plain; FORMAT=FlOwEd\r\n\r\nx", false, false, false, true, false},
      {"Content-Type: text/plain; format=\" flowed\"\r\n\r\nx", false, false, false, false, false},
      {"Content-Type: text/html; format=flowed\r\n\r\nx", false, false, false, false, false},
      {"Content-Type: text/plain\r\n\r\ncaf\xE9", false, false, false, false, true},
      {"Content-Type: text/plain; charset=ISO-8859-1\r\n\r\ncaf\xE9", false, false, false, false, false},
      {"Content-Type: text/plain; charset=US-ASCII\r\n\r\ncaf\xE9", false, false, false, false, true},
      {"Content-Type: application/octet-stream\r\n\r\ncaf\xE9", false, false, false, false, false},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9", false, false, false,
       false, true},
  };
  for (const auto& c : cases) {
    auto p = survey_probe(multipart("multipart/mixed", {c.part}));
    EXPECT_EQ(p.cidRefsInHtml, c.cid) << c.part;
    EXPECT_EQ(p.remoteRefsInHtml, c.remote) << c.part;
    EXPECT_EQ(p.scriptInHtml, c.script) << c.part;
    EXPECT_EQ(p.formatFlowed, c.flowed) << c.part;
    EXPECT_EQ(p.undeclNonAscii, c.undecl) << c.part;
  }
  // Undecodable text: the leaf counts, its text does not.
  auto bad = survey_probe(multipart("multipart/mixed", {"Content-Type: text/html; charset=x-none\r\n\r\n<script>"}));
  EXPECT_EQ(bad.htmlLeaves, 1u);
  EXPECT_EQ(bad.htmlNonempty, 0u);
  EXPECT_FALSE(bad.scriptInHtml);
}

TEST(ProbeWalk, OversizeCountsDecodedBytes) {
  auto with_body = [](const std::string& cte, const std::string& body) {
    return survey_probe("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" +
                        body);
  };
  // The limit itself is still allowed; one byte more makes the part oversize.
  EXPECT_EQ(with_body("binary", std::string(kOversizeBytes, 'a')).oversize, 0u);
  EXPECT_EQ(with_body("binary", std::string(kOversizeBytes + 1, 'a')).oversize, 1u);
  // 5 MiB of decoded bytes written as more than 5 MiB of base64 text.
  EXPECT_EQ(with_body("base64", std::string(kOversizeBytes / 3 * 4, 'A')).oversize, 0u);
}

}  // namespace
}  // namespace halm::mailtally
