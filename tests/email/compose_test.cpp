// The outgoing side without a server: mailboxes, header text, content types,
// the rendered message read back by our MIME reader, composition with its
// loss entries, and smtp_send's steps around a recording transport.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "app/network.h"
#include "email/compose.h"
#include "email/message_builder.h"
#include "mime/mime.h"
#include "mime/reader.h"

namespace halm::email {
namespace {

using msg::parse_mailbox;

// An accepted mailbox is compared on two things, the display name and the address. Quotes around a
// display name are syntax and drop out, so "Lee, Ann" comes back bare, while quotes around a local
// part belong to the address and stay.
TEST(Mailbox, ParsesWhatSmtpCanCarryAndRefusesTheRest) {
  struct Ok {
    const char* in;
    std::optional<std::string> name;
    const char* address;
  };
  const Ok ok[] = {
      {"ann@example.com", std::nullopt, "ann@example.com"},
      {"  Ann Lee <ann@example.com> ", "Ann Lee", "ann@example.com"},
      {"\"Lee, Ann\" <ann@example.com>", "Lee, Ann", "ann@example.com"},
      {"<ann@example.com>", std::nullopt, "ann@example.com"},
      {"Jörg <j.o+tag@mail.example.de>", "Jörg", "j.o+tag@mail.example.de"},
      {"\"odd user\"@example.com", std::nullopt, "\"odd user\"@example.com"},
      {"a@[127.0.0.1]", std::nullopt, "a@[127.0.0.1]"},
      {"a@localhost", std::nullopt, "a@localhost"},
  };
  for (const auto& c : ok) {
    auto m = parse_mailbox(c.in);
    // The assertion has to stop the test here, because the two checks below dereference the
    // result.
    ASSERT_TRUE(m) << c.in << ": " << m.error();
    EXPECT_EQ(m->name, c.name) << c.in;
    EXPECT_EQ(m->address(), c.address) << c.in;
  }
  const std::pair<std::string, std::string_view> bad[] = {
      {"bob", msg::kMissingParts},
      {"@example.com", msg::kMissingParts},
      {"bob@", msg::kMissingParts},
      {"Ann <ann@example.com", msg::kUnbalanced},
      {"Ann ann@example.com>", msg::kUnbalanced},
      {"Ann <a@x.com> <b@y.com>", msg::kUnbalanced},
      {"<a@x.com> trailing", msg::kUnbalanced},
      {"Ann <<a@x.com>>", msg::kUnbalanced},
      {"Ann ann@example.com", msg::kInvalidUser},
      {"a..b@example.com", msg::kInvalidUser},
      {"jörg@example.com", msg::kInvalidUser},
      {std::string(65, 'a') + "@example.com", msg::kInvalidUser},
      {"a@" + std::string(250, 'b') + ".com", msg::kInvalidDomain},
      {"a@exa mple.com", msg::kInvalidDomain},
      {"a@-x.com", msg::kInvalidDomain},
      {"a@x..com", msg::kInvalidDomain},
      {"a@b.com\r\nRCPT TO:<evil@x.com>", msg::kInvalidInput},
      {"a@b.com\n", msg::kInvalidInput},
      {std::string("a@b.com\0", 8), msg::kInvalidInput},
  };
  for (const auto& [in, text] : bad) EXPECT_EQ(parse_mailbox(in).error(), text) << in;
}

// Unfolds a rendered header and decodes its value with the reader.
std::string read_back(const std::string& header) {
  std::string unfolded;
  // Only the CR LF pair is dropped: the inner step skips the CR and the loop's own step the LF.
  // The blank that begins a continuation line stays, so "a\r\n b" unfolds to "a b". The CR LF
  // ending the header goes the same way.
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header.compare(i, 2, "\r\n") == 0) {
      ++i;
      continue;
    }
    unfolded.push_back(header[i]);
  }
  // The header must contain ": "; the value starts two bytes after the colon, past the one
  // separating blank. Further blanks belong to the value, which lets texts with odd spacing be
  // compared exactly.
  const std::size_t colon = unfolded.find(": ");
  return mime::decode_header_line_value(unfolded.substr(colon + 2));
}

// Checks that the text is a run of lines that each end in CR LF, the last one included, and that
// none is longer than max bytes without its CR LF. Callers whose text has no final line end must
// append one. An empty text passes.
void expect_lines_fit(const std::string& text, std::size_t max) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    EXPECT_LE(end - start, max) << text.substr(start, 80);
    // The substring stops before the CR LF, so a CR or LF found in it is a bare one, which some
    // mail software would take for a line end.
    EXPECT_EQ(text.substr(start, end - start).find_first_of("\r\n"), std::string::npos);
    // Steps over both bytes of the line end; after the last line start equals the size and the
    // loop ends.
    start = end + 2;
  }
}

TEST(HeaderText, FoldsEncodesAndReadsBack) {
  EXPECT_EQ(msg::unstructured_header("Subject", "Lunch plans"), "Subject: Lunch plans\r\n");
  // An empty value still renders the name, the colon and the blank.
  EXPECT_EQ(msg::unstructured_header("Subject", ""), "Subject: \r\n");
  // Each text strains a different rule: 2000 letters without a blank offer no place to fold, runs
  // of blanks and a trailing blank are easily lost in folding, and text that looks like an encoded
  // word must itself be protected, or the reader would turn it into "encoded".
  const std::string texts[] = {
      "Lunch plans",
      "Réunion à 10h — café",
      "a  b   c",
      "trailing blank ",
      std::string(2000, 'x'),
      "looks =?utf-8?q?encoded?= but is not",
      "word " + std::string(300, 'y') + " end",
      "mixed ünïcödé words and plain ones between ünïcödé words in a long subject that must fold somewhere",
  };
  for (const auto& t : texts) {
    const std::string h = msg::unstructured_header("Subject", t);
    // 78 is the line length RFC 5322 recommends, counted without the CR LF.
    expect_lines_fit(h, 78);
    EXPECT_EQ(read_back(h), t) << h;
  }
  // A line break in the value cannot start a header of its own.
  const std::string injected = msg::unstructured_header("In-Reply-To", "<a@b>\r\nBcc: evil@example.com");
  expect_lines_fit(injected, 78);
  EXPECT_EQ(injected.find("\r\nBcc:"), std::string::npos);
  // The line break is not stripped but carried in encoded form: it is absent from the raw header
  // as a break before Bcc, and returns once the value is decoded.
  EXPECT_EQ(read_back(injected), "<a@b>\r\nBcc: evil@example.com");
}

TEST(HeaderText, AddressesAndDates) {
  std::vector<msg::Mailbox> boxes = {*parse_mailbox("\"Lee, Ann\" <ann@example.com>"),
                                     *parse_mailbox("Jörg <j@x.de>"), *parse_mailbox("plain@example.com")};
  const std::string h = msg::address_header("To", boxes);
  expect_lines_fit(h, 78);
  // The first 34 bytes are "To: " (4), the quoted name (10), a blank, the bracketed address (17),
  // a comma and a blank. The name needs its quotes back because its comma would otherwise separate
  // two addresses.
  EXPECT_EQ(h.substr(0, 34), "To: \"Lee, Ann\" <ann@example.com>, ");
  // The rendered header already ends in CR LF, so the text added here starts with the empty line
  // that closes the header block.
  auto list = mime::read_message("To: " + h.substr(4) + "\r\n\r\nx\r\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->to, (std::vector<std::string>{"Lee, Ann <ann@example.com>", "Jörg <j@x.de>", "plain@example.com"}));
  EXPECT_EQ(msg::rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // 1700000000 seconds are 19675 whole days and 80000 seconds, and 80000 seconds are 22:13:20. The
  // date is written in UTC, whatever zone the test machine is in.
  EXPECT_EQ(msg::rfc5322_date(1700000000), "Tue, 14 Nov 2023 22:13:20 +0000");
}

TEST(ContentTypes, ParseAndRender) {
  auto ct = msg::parse_content_type("Text/Calendar; method=REQUEST; charset=\"utf-8\"");
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->essence(), "text/calendar");
  // Type and subtype come out in lower case, but the value REQUEST keeps its case. The quotes
  // around utf-8 go because it needs none; the next value but one, "a b", keeps them for its
  // blank.
  EXPECT_EQ(ct->render(), "text/calendar; method=REQUEST; charset=utf-8");
  EXPECT_EQ(msg::parse_content_type("application/pdf")->render(), "application/pdf");
  EXPECT_EQ(msg::parse_content_type("text/plain; name=\"a b\";")->render(), "text/plain; name=\"a b\"");
  // A leading blank is enough for a refusal, which the attachment test further down relies on. The
  // row with a line break matters because the rendered type becomes part of a header.
  for (const char* bad : {" text/calendar", "text", "text/", "/plain", "text/plain; x", "text/plain; x=", "text/plain x",
                          "text/plain; x=\"open", "image/png\r\nBcc: x@y.z", "a b/c"})
    EXPECT_FALSE(msg::parse_content_type(bad)) << bad;
}

TEST(Bodies, FileNamesAndTransferEncodingsReadBack) {
  EXPECT_EQ(msg::filename_param("filename", "report.pdf"), "; filename=\"report.pdf\"");
  EXPECT_EQ(msg::filename_param("filename", "a \"b\".txt"), "; filename=\"a \\\"b\\\".txt\"");
  // The three names need different treatment: non-ASCII letters, 154 characters that cannot fit
  // one line, and a semicolon and quotes that would end the parameter early if written as they
  // are.
  for (const std::string& name : {std::string("Résumé 2024 – final version for the committee members.pdf"),
                                 std::string(150, 'n') + ".txt", std::string("semi;colon=\"x\".txt")}) {
    std::string p = msg::filename_param("filename", name);
    expect_lines_fit("x" + p + "\r\n", 78);
    std::string unfolded;
    for (char c : p)
      if (c != '\r' && c != '\n') unfolded += c;
    // Dropping the first byte removes the semicolon that joins the parameter to the text before
    // it. The lookup then uses the plain name "filename", whichever form the writer chose for a
    // long or non-ASCII value.
    auto params = mime::parse_params(unfolded.substr(1));
    const std::string* got = mime::find_param(params, "filename");
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(*got, name) << p;
  }
  // Collects what line-based transfer can damage: a dot at the start, a line of 2001 bytes, a bare
  // LF, a blank before a line end, non-ASCII letters and a last line that is a lone dot.
  std::string text = "." + std::string(2000, 'z') + "\nline two ends in a blank \nünïcode\r\n.";
  const std::string qp = msg::quoted_printable(text);
  // 76 is the limit RFC 2045 sets for quoted-printable lines, with the "=" of a soft line break
  // counted.
  expect_lines_fit(qp + "\r\n", 76);
  // Soft breaks vanish on decoding, so the long line is whole again. The bare LF has become CR LF,
  // while the line end that was already CR LF is not doubled.
  EXPECT_EQ(mime::decode_quoted_printable(qp), "." + std::string(2000, 'z') + "\r\nline two ends in a blank \r\nünïcode\r\n.");
}

TEST(Bodies, FinishedMessagesCarryNoBccAndFitTheirLines) {
  msg::MessageBuilder b;
  b.from(*parse_mailbox("Ann <ann@example.com>"));
  b.subject("Hi");
  b.to(*parse_mailbox("bob@example.com"));
  // A bcc address has to reach the envelope, or the server would not deliver to it, yet must not
  // appear in the bytes the other recipients get.
  b.bcc(*parse_mailbox("secret@example.com"));
  b.header("X-Halm-Agent", "agent-7");
  // The 1200-letter line is longer than the 998 bytes a message line may have, so this body cannot
  // be sent as it stands and needs a transfer encoding.
  b.single({"hello\n.dot line\n" + std::string(1200, 'w'), "text/plain; charset=utf-8"});
  auto r = b.finish(1700000000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->envelope.sender, "ann@example.com");
  EXPECT_EQ(r->envelope.recipients, (std::vector<std::string>{"bob@example.com", "secret@example.com"}));
  EXPECT_EQ(r->bytes.find("secret@"), std::string::npos);
  // rfind with position 0 matches at the very start only, so this pins Date and Message-ID as the
  // first two headers, in that order.
  EXPECT_EQ(r->bytes.rfind("Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: " + r->message_id + "\r\n", 0), 0u);
  EXPECT_TRUE(std::regex_match(r->message_id, std::regex("<[0-9a-f]{32}@example\\.com>"))) << r->message_id;
  // A second finish with the same time gives another ID, so the ID does not follow from the time
  // or the content. Anything that must match a sent message has to use the result of one finish
  // call.
  EXPECT_NE(b.finish(1700000000)->message_id, r->message_id);
  expect_lines_fit(r->bytes, 998);
  auto read = mime::read_message(r->bytes);
  ASSERT_TRUE(read);
  // The body gains a final CR LF it did not have. The line ".dot" keeps a single dot here, because
  // doubling dots is left to the SMTP step tested by dot_stuff.
  EXPECT_EQ(read->bodyText, "hello\r\n.dot line\r\n" + std::string(1200, 'w') + "\r\n");

  // A sender alone is not enough: with no to, cc or bcc address the envelope would have nobody to
  // deliver to, and finish reports that instead of returning bytes.
  msg::MessageBuilder none;
  none.from(*parse_mailbox("ann@example.com"));
  EXPECT_EQ(none.finish(0).error(), msg::kNoRecipient);
}

// Starting point that the tests below edit. The empty entries and stray blanks in the recipient
// list are deliberate: they must be skipped, leaving exactly bob and carl.
ComposeInput basic() {
  ComposeInput in;
  in.from = "Ann <ann@example.com>";
  in.to = " bob@example.com , ,carl@example.com, ";
  in.subject = "Status";
  return in;
}

// The last argument is base64 text, not the attachment's raw bytes.
EmailAttachmentIn att(std::string name, std::string type, std::string b64) {
  return {std::move(name), std::move(type), std::move(b64)};
}

TEST(Compose, TheSixBodyChoices) {
  struct Row {
    std::string html, text;
    bool attachments;
    std::string want_type;  // of the message, or of its first part
    bool alternative_entry;
  };
  // HTML wins whenever it is present, plain text is used without it, and with neither the message
  // is an empty text/plain. An entry in the loss list is due exactly when both were given, since
  // the text is then discarded.
  const Row rows[] = {
      {"<p>hi</p>", "", false, "text/html", false},
      {"<p>hi</p>", "hé", false, "text/html", true},
      {"", "", false, "text/plain", false},
      {"<p>hi</p>", "", true, "text/html", false},
      {"<p>hi</p>", "hé", true, "text/html", true},
      {"", "plain", true, "text/plain", false},
  };
  for (const auto& row : rows) {
    ComposeInput in = basic();
    in.bodyHtml = row.html;
    in.bodyText = row.text;
    // "AAEC" is base64 for the bytes 00 01 02.
    if (row.attachments) in.attachments.push_back(att("a.bin", "application/octet-stream", "AAEC"));
    mime::LossList loss;
    auto r = compose_message(in, loss, 0);
    ASSERT_TRUE(r) << r.error();
    auto parsed = mime::parse(r->bytes);
    ASSERT_TRUE(parsed);
    const auto& parts = parsed->parts;
    // With attachments the parsed list starts with the multipart/mixed container, so the text is
    // part 1 and the attachment part 2. Without them the message itself is part 0 and holds the
    // text.
    const auto& text_part = row.attachments ? parts.at(1) : parts.at(0);
    EXPECT_EQ(text_part.mimetype, row.want_type);
    EXPECT_EQ(*mime::find_param(text_part.ctype_params, "charset"), "utf-8");
    if (row.attachments) {
      EXPECT_EQ(parts[0].mimetype, "multipart/mixed");
      // The explicit length 3 is needed because the first byte is NUL; without it the expected
      // string would be empty.
      EXPECT_EQ(parsed->body_bytes(parts.at(2)).value_or(""), std::string("\x00\x01\x02", 3));
    }
    ASSERT_EQ(loss.size(), row.alternative_entry ? 1u : 0u);
    if (row.alternative_entry) {
      EXPECT_EQ(loss[0].featureId, "email.send.mime.alternative");
      EXPECT_EQ(loss[0].action, "dropped");
      // The count is in bytes, not characters: "hé" is two characters but three bytes in UTF-8.
      EXPECT_EQ(loss[0].detail,
                "html-xor-plain: the 3-byte text/plain alternative was discarded — the message ships HTML only, "
                "never multipart/alternative");
    }
    EXPECT_EQ(r->envelope.recipients, (std::vector<std::string>{"bob@example.com", "carl@example.com"}));
  }
}

TEST(Compose, RefusalsNameTheirField) {
  // Applies one edit to a fresh basic input and returns the error text, or "<ok>" when composing
  // succeeds, so that a row can also state that an input is accepted.
  auto err = [](auto edit) {
    ComposeInput in = basic();
    edit(in);
    mime::LossList loss;
    auto r = compose_message(in, loss, 0);
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(err([](ComposeInput& i) { i.from = "nobody"; }), "Invalid from: Missing domain or user");
  // The message quotes only the entry that failed, already trimmed, and not the whole list. For
  // from, which holds one mailbox, no value is quoted.
  EXPECT_EQ(err([](ComposeInput& i) { i.to = "bob@example.com, bob"; }), "Invalid to 'bob': Missing domain or user");
  EXPECT_EQ(err([](ComposeInput& i) { i.cc = "x <y@z.com"; }), "Invalid cc 'x <y@z.com': Unbalanced angle bracket");
  EXPECT_EQ(err([](ComposeInput& i) { i.bcc = "a@b.com\r\nDATA"; }), "Invalid bcc 'a@b.com\r\nDATA': Invalid input");
  // A list of nothing but blanks and commas parses without error, so the refusal comes later, from
  // building the message. Its prefix tells whether a single-part or a multipart message was being
  // built.
  EXPECT_EQ(err([](ComposeInput& i) { i.to = " , "; }), "Build message: missing destination address, invalid envelope");
  EXPECT_EQ(err([](ComposeInput& i) {
              i.to = "";
              i.attachments.push_back(att("a", "text/plain", ""));
            }),
            "Build message (multipart): missing destination address, invalid envelope");
  EXPECT_EQ(err([](ComposeInput& i) { i.xHalmAgent = "one\ntwo"; }), "x_halm_agent contains CR/LF — refused");
  // The agent value is trimmed before the line-break check: breaks at the ends disappear and leave
  // "agent", while the one inside "one\ntwo" above is refused.
  EXPECT_EQ(err([](ComposeInput& i) { i.xHalmAgent = "\r\n agent \n"; }), "<ok>");
  EXPECT_EQ(err([](ComposeInput& i) { i.attachments.push_back(att("a\r\nb", "text/plain", "")); }),
            "attachment filename/mime contains CR/LF — refused");
  // Attachment fields are not trimmed first, so even a trailing line break in the type is refused.
  EXPECT_EQ(err([](ComposeInput& i) { i.attachments.push_back(att("a", "text/plain\n", "")); }),
            "attachment filename/mime contains CR/LF — refused");
  // Three base64 characters without padding are not a complete group. Only the start of the
  // message is compared, which leaves the decoder's own wording free to change.
  EXPECT_EQ(err([](ComposeInput& i) { i.attachments.push_back(att("a.txt", "text/plain", "AAE")); }).rfind(
                "attachment 'a.txt' base64 decode: ", 0),
            0u);
  EXPECT_NE(err([](ComposeInput& i) { i.attachments.push_back(att("a.txt", "text/plain", "AAEC\nAAEC")); }), "<ok>");
}

TEST(Compose, HeadersAndAttachmentEntries) {
  ComposeInput in = basic();
  // The three header fields treat blanks differently: In-Reply-To keeps them, so two blanks follow
  // its colon, a blank References leaves the header out, and the agent value is trimmed.
  in.inReplyTo = " <m1@x> ";
  in.references = "   ";
  in.xHalmAgent = "  agent-7  ";
  // The leading blank makes the first type unparseable, yet it must still be recognised as a
  // calendar. The repeated x.bin is there to produce the same loss entry twice.
  in.attachments = {att("invite.ics", " TEXT/Calendar; method=REQUEST", "QkVHSU4="),
                    att("x.bin", "not a type", ""), att("x.bin", "not a type", ""), att("y.bin", "not a type", "")};
  mime::LossList loss;
  auto r = compose_message(in, loss, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->bytes.find("In-Reply-To:  <m1@x> \r\n"), std::string::npos);
  EXPECT_EQ(r->bytes.find("References"), std::string::npos);
  EXPECT_NE(r->bytes.find("X-Halm-Agent: agent-7\r\n"), std::string::npos);
  // Five entries would arise, two for the invite and one for each other attachment; the two
  // identical x.bin entries are merged, which leaves four.
  ASSERT_EQ(loss.size(), 4u);
  EXPECT_EQ(loss[0].featureId, "email.send.calendar.invite");
  EXPECT_EQ(loss[0].detail,
            "attachment 'invite.ics' is text/calendar but is sent as an opaque attachment — the send path has no "
            "calendar (RFC 5546) seat, so recipients' clients will not offer the invite");
  EXPECT_EQ(loss[1].detail,
            "attachment 'invite.ics': declared MIME type ' TEXT/Calendar; method=REQUEST' is unparseable and was "
            "coerced to application/octet-stream");
  EXPECT_EQ(loss[2].detail,
            "attachment 'x.bin': declared MIME type 'not a type' is unparseable and was coerced to application/octet-stream");
  EXPECT_EQ(loss[3].detail.substr(0, 18), "attachment 'y.bin'");
  auto parsed = mime::parse(r->bytes);
  ASSERT_TRUE(parsed);
  // Part 0 is the container and part 1 the text, so these are the invite and the first x.bin, both
  // sent under the fallback type.
  EXPECT_EQ(parsed->parts.at(2).mimetype, "application/octet-stream");
  EXPECT_EQ(parsed->parts.at(3).mimetype, "application/octet-stream");
}

// Holds what the transport was last given; a later call overwrites server and envelope, while
// calls keeps counting.
struct Recorded {
  int calls = 0;
  SmtpServer server;
  msg::Envelope envelope;
};

// Builds a transport that sends nothing. It refers to rec, which must therefore outlive it, and
// notes the call before returning the chosen failure, so failed deliveries are counted too.
Deliver recording(Recorded& rec, std::optional<SmtpError> fail = std::nullopt) {
  return [&rec, fail](const SmtpServer& s, const msg::Envelope& e, const std::string&) -> std::expected<void, SmtpError> {
    ++rec.calls;
    rec.server = s;
    rec.envelope = e;
    if (fail) return std::unexpected(*fail);
    return {};
  };
}

TEST(SmtpSend, OfflineSecretsStagesAndTheReceipt) {
  // The network mode lives outside this test and would carry over into others, so it is reset here
  // and again after the offline step.
  network::reset_network_mode_for_tests();
  SendRequest req;
  req.server.host = "mail.example.com";
  req.server.port = 587;
  req.server.user = "ann";
  req.server.pass = "pw";
  req.server.accessToken = "tok";
  req.message = basic();
  req.message.bcc = "hidden@example.com";

  Recorded rec;
  network::set_network_mode("offline");
  EXPECT_EQ(smtp_send(req, recording(rec)).error(), std::string(kOfflineSend));
  // Offline mode must stop the send before the transport is reached, not just make it fail.
  EXPECT_EQ(rec.calls, 0);
  network::reset_network_mode_for_tests();

  auto ok = smtp_send(req, recording(rec));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(std::regex_match(*ok, std::regex(R"(\{"messageId":"<[0-9a-f]{32}@example\.com>","loss":\[\]\})"))) << *ok;
  // With no authType the password is used, although an access token is set as well.
  EXPECT_EQ(rec.server.secret, "pw");
  EXPECT_FALSE(rec.server.xoauth2);
  // The bcc recipient comes after bob and carl in the envelope.
  EXPECT_EQ(rec.envelope.recipients.back(), "hidden@example.com");

  req.server.authType = "XOAUTH2";
  (void)smtp_send(req, recording(rec));
  // The comparison is case-sensitive: "XOAUTH2" does not select the token, and the password is
  // still sent.
  EXPECT_EQ(rec.server.secret, "pw");
  req.server.authType = "xoauth2";
  (void)smtp_send(req, recording(rec));
  EXPECT_EQ(rec.server.secret, "tok");
  EXPECT_TRUE(rec.server.xoauth2);
  req.server.accessToken.reset();
  (void)smtp_send(req, recording(rec));
  // With xoauth2 chosen and no token, the secret is empty; it does not fall back to the password.
  EXPECT_EQ(rec.server.secret, "");

  EXPECT_EQ(smtp_send(req, recording(rec, SmtpError{SmtpError::Stage::Prepare, "no TLS"})).error(),
            "SMTP starttls: no TLS");
  req.server.port = 465;
  // The same Prepare failure is labelled by port, "starttls" on 587 and "relay" on 465. A failure
  // in the Send stage has a label of its own.
  EXPECT_EQ(smtp_send(req, recording(rec, SmtpError{SmtpError::Stage::Prepare, "no TLS"})).error(), "SMTP relay: no TLS");
  EXPECT_EQ(smtp_send(req, recording(rec, SmtpError{SmtpError::Stage::Send, "refused"})).error(), "SMTP send: refused");

  // The failing calls above were counted too, so the check compares with the count at this point
  // instead of a fixed number.
  const int before = rec.calls;
  req.message.to = "nobody";
  EXPECT_EQ(smtp_send(req, recording(rec)).error(), "Invalid to 'nobody': Missing domain or user");
  EXPECT_EQ(rec.calls, before);
}

TEST(Compose, TheFromNameIsEncodedWhenItNeedsToBe) {
  // A plain name is written as it is, a comma forces quotes, non-ASCII letters force an encoded
  // word, and a blank name counts as none, leaving the bare address.
  const std::pair<std::string, std::string> rows[] = {
      {"Ann Lee", "From: Ann Lee <ann@example.com>\r\n"},
      {"Lee, Ann", "From: \"Lee, Ann\" <ann@example.com>\r\n"},
      {"Ann Müller", "From: =?utf-8?b?QW5uIE3DvGxsZXI=?= <ann@example.com>\r\n"},
      {"  ", "From: ann@example.com\r\n"},
  };
  for (const auto& [name, header] : rows) {
    ComposeInput in = basic();
    in.from = "ann@example.com";
    in.fromName = name;
    mime::LossList loss;
    auto r = compose_message(in, loss, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->bytes.find(header), std::string::npos) << name << "\n" << r->bytes;
  }
  ComposeInput named = basic();
  // The from field of basic() already names Ann, and that name wins over fromName.
  named.fromName = "Someone Else";
  mime::LossList loss;
  EXPECT_NE(compose_message(named, loss, 0)->bytes.find("From: Ann <ann@example.com>\r\n"), std::string::npos);
  // The line break is refused even here, where fromName would not have been used.
  named.fromName = "Ann\r\nBcc: x@y.z";
  EXPECT_EQ(compose_message(named, loss, 0).error(), "from name contains CR/LF — refused");
}

TEST(SmtpSend, TheSentCopyAndTheAnsweredFlagAreFiledAfterTheSendAndNeverUndoIt) {
  network::reset_network_mode_for_tests();
  SendRequest req;
  req.server = {"smtp.example.com", 587, "ann", "pw", std::nullopt, std::nullopt};
  req.message = basic();
  struct Row {
    Filed filed;
    std::vector<std::string> loss;
  };
  // One row where filing works and one for each way it can fail. Both failures leave the send
  // successful and show up as one loss entry, since the message is already delivered.
  const Row rows[] = {
      {{}, {}},
      {{"the server marks no folder as Sent — name one in the account's settings", std::nullopt},
       {"email.send.sent-copy: the message was sent but no copy was filed in Sent: the server marks no folder as Sent "
        "— name one in the account's settings"}},
      {{std::nullopt, "IMAP store: server answered NO: gone"},
       {"email.send.answered: the message was sent but the one it answers was not marked answered: IMAP store: "
        "server answered NO: gone"}},
  };
  for (const auto& row : rows) {
    SentCopy copy;
    copy.host = "imap.example.com";
    copy.port = 993;
    copy.user = "ann";
    copy.answeredFolder = "INBOX";
    copy.answeredUid = "7";
    req.copy = copy;
    Recorded rec;
    std::string filed_bytes;
    // The filing callback gets the copy settings from the request and the message bytes; what it
    // returns decides which loss entries the receipt carries.
    auto ok = smtp_send(req, recording(rec), [&](const SentCopy& c, const std::string& bytes) {
      EXPECT_EQ(rec.calls, 1);  // delivered first
      EXPECT_EQ(c.answeredUid, "7");
      filed_bytes = bytes;
      return row.filed;
    });
    ASSERT_TRUE(ok) << ok.error();
    auto receipt = nlohmann::json::parse(*ok);
    // Finding the receipt's ID in the filed bytes shows that the filed copy is the message that
    // was sent. Rendering it again would have produced a new ID.
    EXPECT_NE(filed_bytes.find("Message-ID: " + receipt["messageId"].get<std::string>() + "\r\n"), std::string::npos);
    std::vector<std::string> loss;
    for (const auto& e : receipt["loss"]) loss.push_back(e["featureId"].get<std::string>() + ": " + e["detail"].get<std::string>());
    EXPECT_EQ(loss, row.loss);
  }
  // A failed send files nothing.
  Recorded rec;
  int filed = 0;
  // The request still carries the copy settings from the last row, so filing is skipped because
  // the delivery failed and not because no copy was asked for.
  EXPECT_FALSE(smtp_send(req, recording(rec, SmtpError{SmtpError::Stage::Send, "refused"}), [&](const SentCopy&, const std::string&) {
    ++filed;
    return Filed{};
  }));
  EXPECT_EQ(filed, 0);
}

TEST(SmtpSend, TheSentFolderIsTheOneMarkedSent) {
  using imap::ListEntry;
  // The folder is found by its \Sent attribute, compared without regard to case, so a localised
  // name such as Gesendet works. The next check shows that the name "Sent" alone does not count.
  EXPECT_EQ(sent_folder_of({ListEntry{{"\\HasNoChildren"}, "/", "INBOX"}, ListEntry{{"\\HasNoChildren", "\\sent"}, "/", "Gesendet"}}),
            "Gesendet");
  EXPECT_EQ(sent_folder_of({ListEntry{{"\\HasNoChildren"}, "/", "Sent"}}), std::nullopt);
  EXPECT_EQ(sent_folder_of({}), std::nullopt);
}

TEST(SmtpWire, DotStuffingAndTheEnd) {
  // One dot is added to each line that starts with one, so "..c" becomes "...c", and the lone dot
  // that ends SMTP data follows. Without the extra dot, a line holding just a dot would end the
  // message early.
  EXPECT_EQ(dot_stuff("a\r\n.b\r\n..c\r\n"), "a\r\n..b\r\n...c\r\n.\r\n");
  // Text without a final line end gets one first, since the closing dot must stand on a line of
  // its own; this holds for empty text too.
  EXPECT_EQ(dot_stuff(".x"), "..x\r\n.\r\n");
  EXPECT_EQ(dot_stuff(""), "\r\n.\r\n");
  // The name depends on the machine, so only its form is checked: a blank or line break in it
  // would split the EHLO command.
  const std::string n = ehlo_name();
  EXPECT_FALSE(n.empty());
  EXPECT_EQ(n.find_first_of(" \r\n<>"), std::string::npos);
}

}  // namespace
}  // namespace halm::email
