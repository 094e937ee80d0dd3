/*
 * Runs whole raw messages through read_message and checks the bodies, recipients and attachments
 * it yields, together with the loss entries that record what was dropped or degraded. The small
 * builders crlf and mixed assemble the input, read unwraps the result, and details turns loss
 * entries into strings that can be compared at once. A clean reading is expected to leave the loss
 * list empty, so many cases check that too. The last tests cover helper functions directly and pin
 * the exact JSON text of the writers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/reader.h"
#include "common/base64.h"

namespace halm::mime {
namespace {

// An empty string in the list gives the blank line that ends the headers, and the last line gets
// its break too, so a body built from "x" is read back as "x\r\n".
std::string crlf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Each part holds its own headers, a blank line and the body. A part that starts with "\r\n"
// therefore has no headers and defaults to text/plain. The break added after each part belongs to
// the next delimiter and does not show up in the body.
std::string mixed(std::initializer_list<std::string> parts, const std::string& kind = "mixed") {
  std::string m = "From: s@example.com\r\nContent-Type: multipart/" + kind + "; boundary=\"B\"\r\n\r\n";
  for (const auto& p : parts) m += "--B\r\n" + p + "\r\n";
  return m + "--B--\r\n";
}

// The error is read only if the check fails. After a failure the caller gets an empty message, so
// the test goes on with the failure recorded.
MailMessage read(const std::string& raw) {
  auto m = read_message(raw);
  EXPECT_TRUE(m.has_value()) << m.error();
  return m ? *m : MailMessage{};
}

std::vector<std::string> details(const MailMessage& m) {
  std::vector<std::string> out;
  for (const auto& e : m.loss) out.push_back(e.featureId + " | " + e.action + " | " + e.detail);
  return out;
}

TEST(Reader, BodiesAndTheNestedRule) {
  auto plain = read("From: s@example.com\r\n\r\nhello\r\n");
  EXPECT_EQ(plain.bodyText, "hello\r\n");
  EXPECT_TRUE(plain.loss.empty());

  auto alt = read(mixed({"Content-Type: text/plain\r\n\r\nplain", "Content-Type: text/html\r\n\r\n<p>html</p>"},
                        "alternative"));
  EXPECT_EQ(alt.bodyText, "plain");
  EXPECT_EQ(alt.bodyHtml, "<p>html</p>");
  EXPECT_TRUE(alt.loss.empty());

  // Two bodies are overwritten here, yet a single entry reports it.
  auto three = read(mixed({"\r\none", "\r\ntwo", "\r\nthree"}));
  EXPECT_EQ(three.bodyText, "three");
  EXPECT_EQ(details(three), std::vector<std::string>{
                                "email.read.mime.nested | dropped | an earlier text/plain body was overwritten by a "
                                "later part (last-wins over the nested MIME tree)"});

  // An empty later part wins as well: it wipes the earlier body, and the loss entry is the
  // remaining sign that there was one.
  auto emptied = read(mixed({"\r\nbody", "\r\n"}));
  EXPECT_EQ(emptied.bodyText, "");
  EXPECT_EQ(emptied.loss.size(), 1u);

  // A text/plain attachment counts twice: it is listed as an attachment and it also overwrites the
  // body, which is why an entry for the overwritten text is expected.
  auto notes = read(mixed({"\r\nbody", "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt"
                                       "\r\n\r\nnotes"}));
  EXPECT_EQ(notes.bodyText, "notes");
  ASSERT_EQ(notes.attachments.size(), 1u);
  EXPECT_EQ(notes.attachments[0].filename, "notes.txt");
  EXPECT_EQ(notes.attachments[0].contentB64, "bm90ZXM=");
  EXPECT_EQ(notes.loss[0].featureId, feature::kNested);
}

TEST(Reader, CharsetFallbackAndFlowed) {
  auto utf8 = read(crlf({"Content-Type: text/plain", "", "caf\xC3\xA9"}));
  EXPECT_EQ(utf8.bodyText, "caf\xC3\xA9\r\n");
  EXPECT_EQ(details(utf8), std::vector<std::string>{
                               "email.read.mime.charset-fallback | degraded | the text/plain body declares no charset "
                               "but carries non-ASCII bytes; they are valid UTF-8 and were decoded as UTF-8 (a guess, "
                               "not a declaration)"});
  // us-ascii cannot explain the byte E9, so the declaration is set aside. The byte is not valid
  // UTF-8 either, which leaves windows-1252 as the last choice.
  auto cp = read(crlf({"Content-Type: text/html; charset=US-ASCII", "", "caf\xE9"}));
  EXPECT_EQ(cp.bodyHtml, "caf\xC3\xA9\r\n");
  ASSERT_EQ(cp.loss.size(), 1u);
  EXPECT_TRUE(cp.loss[0].detail.starts_with(
      "the text/html body declares charset us-ascii but carries non-ASCII bytes that are not UTF-8; decoded as "
      "windows-1252 ("));
  // An empty charset parameter is reported as if none had been declared.
  auto empty_cs = read(crlf({"Content-Type: text/plain; charset=\"\"", "", "caf\xC3\xA9"}));
  EXPECT_NE(empty_cs.loss[0].detail.find("declares no charset"), std::string::npos);
  // A declared utf-8 is believed even when a byte does not fit: the byte becomes U+FFFD, nothing
  // else is tried and no loss is recorded.
  auto declared = read(crlf({"Content-Type: text/plain; charset=utf-8", "", "caf\xE9"}));
  EXPECT_EQ(declared.bodyText, "caf\xEF\xBF\xBD\r\n");
  EXPECT_TRUE(declared.loss.empty());

  // Flowed text is reported but not rejoined: the soft break after "soft " stays in the body,
  // although delsp=yes asks for the blank to go as well.
  auto delsp = read(crlf({"Content-Type: text/plain; format=flowed; delsp=yes", "", "soft ", "wrap"}));
  EXPECT_EQ(delsp.bodyText, "soft \r\nwrap\r\n");
  EXPECT_NE(delsp.loss[0].detail.find("format=flowed; delsp=yes (RFC 3676)"), std::string::npos);
  auto flowed = read(crlf({"Content-Type: text/plain; format=Flowed", "", "x"}));
  EXPECT_NE(flowed.loss[0].detail.find("declares format=flowed (RFC 3676)"), std::string::npos);
  EXPECT_TRUE(read(crlf({"Content-Type: text/plain; format=fixed", "", "x"})).loss.empty());
}

TEST(Reader, Recipients) {
  // A named group without members is carried as its text, with no loss entry, so that a reader
  // still sees whom the message claims to address. Ordinary addresses give one entry each.
  auto m = read(crlf({"To: undisclosed-recipients:;", "Cc: Ann <a@example.com>, b@example.com", "", "x"}));
  EXPECT_EQ(m.to, std::vector<std::string>{"undisclosed-recipients:;"});
  EXPECT_EQ(m.cc, (std::vector<std::string>{"Ann <a@example.com>", "b@example.com"}));
  EXPECT_TRUE(m.loss.empty());

  // Neither To header parses, so each is carried as its decoded text, with the trailing blank
  // kept. Both failures have the same wording and appear as one loss entry.
  auto bad = read(crlf({"To: not an address ", "To: =?utf-8?q?caf=C3=A9?=", "", "x"}));
  EXPECT_EQ(bad.to, (std::vector<std::string>{"not an address ", "caf\xC3\xA9"}));
  EXPECT_EQ(details(bad), std::vector<std::string>{
                              "email.read.headers.recipients | degraded | the To header could not be parsed as an "
                              "address list; its decoded text is carried as one entry"});
  // This parses as a group with neither name nor members, so there is no error but also nothing to
  // list. The text is carried as above, with a detail of its own.
  auto nothing = read(crlf({"Cc: \"\":;", "", "x"}));
  EXPECT_EQ(nothing.cc, std::vector<std::string>{"\"\":;"});
  EXPECT_EQ(nothing.loss[0].detail,
            "the Cc header parsed to no address at all; its decoded text is carried as one entry");
  // A group with members is replaced by those members, and its name is not carried.
  auto group = read(crlf({"To: team: a@example.com;", "", "x"}));
  EXPECT_EQ(group.to, std::vector<std::string>{"a@example.com"});
}

TEST(Reader, DateEntry) {
  // Even a well-formed date leaves an entry, because the field holds the raw text and not a
  // timestamp.
  auto ok = read(crlf({"Date: Mon, 14 May 2001 16:39:00 -0700", "", "x"}));
  EXPECT_EQ(details(ok), std::vector<std::string>{
                             "email.read.headers.date | degraded | the Date header is carried as its raw text rather "
                             "than a parsed timestamp; readers must parse it themselves and any zone handling is "
                             "theirs"});
  // A time value of 0 is reported with the wording for an unparsable date. The detail thus shows
  // which header was used: the second one would have given the other text. The lower-case name
  // still counts as a Date header.
  auto epoch = read(crlf({"date: Thu, 1 Jan 1970 00:00:00 +0000", "Date: Mon, 14 May 2001 16:39:00 -0700", "", "x"}));
  EXPECT_EQ(details(epoch), std::vector<std::string>{
                                "email.read.headers.date | degraded | the Date header could not be parsed as an RFC "
                                "5322 date and is carried as its raw text"});
}

TEST(Reader, AttachmentWalk) {
  // An unnamed image with a Content-ID inside multipart/related is not listed, and the loss entry
  // says so.
  auto cid = read(mixed({"Content-Type: image/png\r\nContent-ID: <img1>\r\n\r\nPNG"}, "related"));
  EXPECT_TRUE(cid.attachments.empty());
  EXPECT_EQ(cid.loss[0].detail,
            "an inline image/png part referenced by cid: is not carried; the HTML body cannot resolve it");
  // With a name, and under multipart/mixed, such an image is listed without loss. Its contentId
  // comes without angle brackets, even doubled ones.
  auto named = read(mixed({"Content-Type: image/png; name=logo.png\r\nContent-ID: <<img1>>\r\n\r\nPNG"}));
  ASSERT_EQ(named.attachments.size(), 1u);
  EXPECT_EQ(named.attachments[0].filename, "logo.png");
  EXPECT_EQ(named.attachments[0].contentId, "img1");
  EXPECT_TRUE(named.loss.empty());
  // The fallback name is built from the subtype, and a missing Content-ID stays absent instead of
  // becoming an empty string.
  auto bare = read(mixed({"Content-Type: image/png\r\n\r\nPNG"}));
  EXPECT_EQ(bare.attachments[0].filename, "attachment.png");
  EXPECT_FALSE(bare.attachments[0].contentId.has_value());

  // The forwarded message is listed as one attachment and also reported, since the text inside it
  // does not reach the body.
  auto fwd = read(mixed({"Content-Type: message/rfc822\r\n\r\nFrom: a@example.com\r\n\r\ninner"}));
  ASSERT_EQ(fwd.attachments.size(), 1u);
  EXPECT_EQ(fwd.attachments[0].filename, "attachment.rfc822");
  EXPECT_EQ(fwd.bodyText, "");  // never walked into
  EXPECT_EQ(fwd.loss[0].featureId, feature::kMessageRfc822);

  // Of the two calendar parts, just the one marked as an attachment is listed. The other calendar
  // part and the unnamed csv part each leave an entry, in the order of the parts.
  auto cal = read(mixed({"Content-Type: text/calendar\r\n\r\nBEGIN", "Content-Type: text/csv\r\n\r\na,b",
                         "Content-Type: text/calendar\r\nContent-Disposition: attachment\r\n\r\nBEGIN"}));
  EXPECT_EQ(cal.attachments.size(), 1u);
  EXPECT_EQ(cal.attachments[0].filename, "attachment.calendar");
  ASSERT_EQ(cal.loss.size(), 2u);
  EXPECT_EQ(cal.loss[0].featureId, feature::kCalendar);
  EXPECT_EQ(cal.loss[1].detail,
            "an unnamed text/csv part was dropped: it is neither surfaced as a body nor listed as an attachment");

  // "QUJD" decodes to three bytes and the fifth symbol is left dangling, so decoding fails and the
  // whole part is dropped instead of being cut short.
  auto broken = read(mixed({"Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJDR"}));
  EXPECT_TRUE(broken.attachments.empty());
  EXPECT_EQ(broken.loss[0].detail, "a application/pdf attachment part failed to decode and was dropped");
}

TEST(Reader, InlineCap) {
  // Binary encoding makes the attachment's size exactly n, so the cap can be hit to the byte.
  auto with = [](std::size_t n) {
    return read(mixed({"Content-Type: application/pdf; name=big.pdf\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                       std::string(n, 'x')}));
  };
  // The cap is inclusive: 5242880 bytes, or 5 * 1024 * 1024, are still carried in full.
  auto at_cap = with(kInlineCap);
  EXPECT_EQ(at_cap.attachments[0].size, kInlineCap);
  EXPECT_FALSE(at_cap.attachments[0].contentB64.empty());
  EXPECT_TRUE(at_cap.loss.empty());
  // Past the cap the attachment stays listed with its true size, and only its content is left
  // empty.
  auto over = with(6000000);
  EXPECT_EQ(over.attachments[0].size, 6000000u);
  EXPECT_TRUE(over.attachments[0].contentB64.empty());
  EXPECT_EQ(details(over), std::vector<std::string>{
                               "email.read.attachments.oversize | degraded | attachment \"big.pdf\" (6000000 bytes) "
                               "exceeds the 5242880-byte inline cap; its bytes are not included"});
  // A size of 0 must not be taken for missing content, so no loss entry is expected.
  auto empty = with(0);
  EXPECT_EQ(empty.attachments[0].size, 0u);
  EXPECT_TRUE(empty.loss.empty());
}

// The survey reads with SizeOnly: every field, size and loss entry as the
// inline reading gives them, only without the attachments' bytes.
TEST(Reader, SizeOnlyAnswersAsInlineWithoutTheBytes) {
  const std::string gz = "\x1F\x8B\x08\x00" + std::string(60, 'z');
  // Covers attachments with and without a name, a calendar file, a forwarded message, a part that
  // fails to decode, an attachment one byte over the cap and an archive found in the body.
  const std::string messages[] = {
      mixed({"Content-Type: text/plain\r\n\r\nbody", "Content-Type: image/png; name=logo.png\r\nContent-ID: <a>\r\n\r\nPNG",
             "Content-Type: application/pdf; name=d.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                 base64::encode(std::string(3000, '\x07')),
             "Content-Type: text/calendar\r\nContent-Disposition: attachment\r\n\r\nBEGIN",
             "Content-Type: message/rfc822\r\n\r\nFrom: a@example.com\r\n\r\ninner",
             "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJDR"}),
      mixed({"Content-Type: application/pdf; name=big.pdf\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
             std::string(kInlineCap + 1, 'x')}),
      "Content-Type: text/plain\r\n\r\n" + base64::encode(gz) + "\r\n",  // a report archive sniffed from the body
  };
  for (const auto& raw : messages) {
    auto in = read_message(raw, AttachmentContent::Inline);
    auto sized = read_message(raw, AttachmentContent::SizeOnly);
    ASSERT_TRUE(in && sized);
    ASSERT_FALSE(in->attachments.empty());
    // Removes the one difference the modes may have. Comparing the JSON text afterwards covers the
    // remaining fields the writer puts out, loss entries included, without naming them here.
    for (auto& a : in->attachments) a.contentB64.clear();
    for (const auto& a : sized->attachments) EXPECT_TRUE(a.contentB64.empty()) << a.filename;
    std::string want, got;
    write_json(want, *in);
    write_json(got, *sized);
    EXPECT_EQ(got, want);
  }
  // The inline reading did carry bytes, so the comparison above is not vacuous.
  auto first = read_message(messages[0]);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->attachments[0].contentB64.empty());
}

TEST(Reader, ReportArchiveSniffing) {
  std::string gz = "\x1F\x8B\x08\x00" + std::string(60, 'z');
  std::string b64 = base64::encode(gz);
  // Breaks the base64 after 40 symbols, so the sniff has to work across line ends as they occur in
  // real mail.
  std::string wrapped = b64.substr(0, 40) + "\r\n" + b64.substr(40) + "\r\n";
  auto m = read("Content-Type: text/plain\r\n\r\n" + wrapped);
  // The body is emptied because its text has become the attachment, whose size is that of the
  // decoded bytes, not of the base64.
  EXPECT_EQ(m.bodyText, "");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "report.gz");
  EXPECT_EQ(m.attachments[0].mimeType, "application/gzip");
  EXPECT_EQ(m.attachments[0].size, gz.size());
  EXPECT_TRUE(m.loss.empty());
  EXPECT_EQ(sniff_report_archive(base64::encode("PK\x05\x06" + std::string(50, '\0')))->filename, "report.zip");
  EXPECT_FALSE(sniff_report_archive(base64::encode(std::string(60, 'a'))));  // not an archive
  EXPECT_FALSE(sniff_report_archive(base64::encode("\x1F\x8B\x08")));        // too short
  // Unicode white space between the symbols is skipped; ill-formed bytes end the sniff.
  EXPECT_TRUE(sniff_report_archive(b64.substr(0, 40) + "\xE2\x80\x81" + b64.substr(40)));
  // The literal is split before the A because a hex escape takes in all hex digits that follow,
  // and A is one.
  EXPECT_FALSE(sniff_report_archive(b64.substr(0, 40) + "\xE2\x80" "A" + b64.substr(40)));
  // A message with an attachment keeps its body.
  auto with_att = read(mixed({"\r\n" + wrapped, "Content-Type: image/png\r\n\r\nPNG"}));
  EXPECT_FALSE(with_att.bodyText.empty());
}

TEST(Reader, RefusalAndHelpers) {
  std::string deep;
  // Counts from 0 to 101 inclusive, so it opens 102 nested multiparts, too many for the parser,
  // and the refusal reaches the caller as an error with the "Parse: " prefix.
  for (int i = 0; i <= 101; ++i) deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  auto r = read_message(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Parse: "));
  EXPECT_TRUE(read_message("").has_value());

  // Whatever blanks or brackets surround it, an id ends up in exactly one pair of brackets. With
  // nothing inside them the result is empty, not "<>".
  for (const char* id : {"<m1>", "  m1 ", "<<m1>>"}) EXPECT_EQ(normalise_message_id(id), "<m1>");
  EXPECT_EQ(normalise_message_id("<>"), "");
  // The extension is what follows the slash, or the whole type if there is no slash.
  EXPECT_EQ(default_attachment_name("application/octet-stream"), "attachment.octet-stream");
  EXPECT_EQ(default_attachment_name("weird"), "attachment.weird");
  EXPECT_EQ(decode_header_line_value("=?utf-8?q?caf=C3=A9?="), "caf\xC3\xA9");

  LossList list;
  add_loss(list, {"a", "dropped", "x"});
  add_loss(list, {"a", "dropped", "x"});
  add_loss(list, {"a", "dropped", "y"});
  // The second entry equals the first in all three fields and is not added, while the third
  // differs in its detail and is: three calls, two entries.
  EXPECT_EQ(list.size(), 2u);
}

TEST(Reader, JsonWriters) {
  MailMessage m;
  m.id = "7";
  m.threadId = "7";
  m.to = {"a\"b"};
  m.attachments.push_back({"f.txt", "text/plain", 3, std::nullopt, "YWJj"});
  std::string out;
  write_json(out, m);
  // The exact text pins the key order and two omissions: contentId is left out when absent, and
  // loss when the list is empty.
  EXPECT_EQ(out, R"({"id":"7","messageId":"","threadId":"7","from":"","to":["a\"b"],"cc":[],"date":"","subject":"",)"
                 R"("bodyHtml":"","bodyText":"","attachments":[{"filename":"f.txt","mimeType":"text/plain","size":3,)"
                 R"("contentB64":"YWJj"}]})");
  m.loss.push_back({"email.read.headers.date", "degraded", "d\n"});
  // An empty contentId is still a value and is written, unlike the absent one above.
  m.attachments[0].contentId = "";
  out.clear();
  write_json(out, m);
  EXPECT_NE(out.find(R"("size":3,"contentId":"","contentB64")"), std::string::npos);
  EXPECT_TRUE(out.ends_with(R"("loss":[{"featureId":"email.read.headers.date","action":"degraded","detail":"d\n"}]})"));
  out.clear();
  write_json(out, SendReceipt{});
  // A receipt differs from a message here: a missing id is written as null, and an empty loss list
  // is written too.
  EXPECT_EQ(out, R"({"messageId":null,"loss":[]})");
  out.clear();
  write_json(out, SendReceipt{"<a@b>", {}});
  EXPECT_EQ(out, R"({"messageId":"<a@b>","loss":[]})");
  out.clear();
  write_json(out, std::vector<MailMessage>{});
  EXPECT_EQ(out, "[]");
  // Serves as the expected text of each element, so the list test checks just the brackets and the
  // comma.
  std::string one;
  write_json(one, m);
  out.clear();
  write_json(out, std::vector<MailMessage>{m, m});
  EXPECT_EQ(out, "[" + one + "," + one + "]");
  out.clear();
  write_loss_list_sorted_keys(out, m.loss);
  // This writer puts the keys in alphabetical order, whereas write_json starts each loss entry
  // with featureId.
  EXPECT_EQ(out, R"([{"action":"degraded","detail":"d\n","featureId":"email.read.headers.date"}])");
}

}  // namespace
}  // namespace halm::mime
