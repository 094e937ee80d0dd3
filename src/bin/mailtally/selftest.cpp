/*
 * Feeds fixed messages to the mail reader, the raw probe or both, and checks what each reports.
 * survey_selftest takes the bytes from selftest_fixture and passes every expectation to
 * record_claim, which counts it and keeps the name if it fails. A failed claim does not stop the
 * run, but for some fixtures a message the reader rejects ends it at once with the reader's error.
 * After the last fixture the failed names are joined into one report, or the OK line is written to
 * the stream.
 */
#include "mailtally/selftest.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/base64.h"
#include "mime/reader.h"
#include "mailtally/probe.h"

namespace halm::mailtally {

namespace {

using Reading = std::expected<mime::MailMessage, std::string>;
namespace feature = mime::feature;

constexpr std::string_view kSender = "s@example.com";
constexpr std::string_view kRecipient = "r@example.com";
constexpr std::string_view kSecond = "c@example.com";
constexpr std::string_view kInner = "n@example.com";

// Joins lines with CR LF after each, the last one included.
std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out += "\r\n";
  }
  return out;
}

std::string from() { return fmt::format("From: {}", kSender); }
std::string to() { return fmt::format("To: {}", kRecipient); }

std::string oversize_message() {
  // The last empty line ends the part's headers, so the base64 text appended next is the part's
  // body. It decodes to 16 bytes more than kOversizeBytes and is 6990528 characters long.
  std::string m = crlf({from(), "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "", "--B",
                        "Content-Type: application/octet-stream; name=\"big.bin\"",
                        "Content-Transfer-Encoding: base64", ""});
  // 5 MiB + 16 zero bytes are a multiple of three, so the text is all 'A', unpadded and unbroken.
  m += base64::encode(std::string(kOversizeBytes + 16, '\0'));
  // The leading CR LF ends the long base64 line, since a boundary must start on a line of its own.
  m += "\r\n--B--\r\n";
  return m;
}

bool has_loss(const mime::MailMessage& m, std::string_view id) {
  for (const auto& e : m.loss)
    if (e.featureId == id) return true;
  return false;
}
// A failed read counts as having no loss. A claim that a loss is named therefore fails on it,
// while a claim that a loss is absent holds.
bool has_loss(const Reading& r, std::string_view id) { return r && has_loss(*r, id); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// Builds the message anew on each call, and gives an empty string for a number outside the listed
// cases. The numbers are tied to the blocks in survey_selftest, so a fixture can't be renumbered
// here alone.
std::string selftest_fixture(int n) {
  switch (n) {
    // The same bytes serve twice: once as the plain message that should lose nothing, and once as
    // the message without a Date header.
    case 1:
    case 16:
      return crlf({from(), to(), "Subject: hi", "", "hello"});
    case 2:
      // The quote and the angle bracket are never closed, so the value is not a valid address
      // list.
      return crlf({from(), "To: \"unterminated <a@example", "Subject: hi", "", "hello"});
    case 3:
      return crlf({from(), to(), "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "", "--B",
                   "Content-Type: text/plain", "", "invite below", "--B",
                   "Content-Type: text/calendar; method=REQUEST", "", "BEGIN:VCALENDAR", "END:VCALENDAR", "--B--"});
    case 4:
      return crlf({from(), "MIME-Version: 1.0", "Content-Type: multipart/related; boundary=\"B\"", "", "--B",
                   "Content-Type: text/html", "", "<img src=\"cid:logo\">", "--B", "Content-Type: image/png",
                   "Content-ID: <logo>", "", "PNGBYTES", "--B--"});
    case 5:
      return crlf({from(), "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "", "--B",
                   "Content-Type: text/plain", "", "real body", "--B", "Content-Type: text/plain", "",
                   "notes attachment without a name", "--B--"});
    case 6:
      // Two boundary lines in a row put a part with no headers and no content before the real
      // body. The next case has the empty part after the body instead.
      return crlf({from(), "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "", "--B", "--B",
                   "Content-Type: text/plain", "", "real body", "--B--"});
    case 7:
      return crlf({from(), "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "", "--B",
                   "Content-Type: text/plain", "", "real body", "--B", "--B", "--B--"});
    case 8:
      return crlf({from(), "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "", "--B",
                   "Content-Type: text/plain", "Content-ID: <frag>", "", "inline fragment", "--B--"});
    case 9:
      return crlf({from(), "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "", "--B",
                   "Content-Type: text/plain", "", "body", "--B", "Content-Type: text/enriched", "",
                   "<bold>rich</bold>", "--B--"});
    case 10:
    // Both cases hold the same forwarded message and differ only in the name parameter, so the
    // name alone has to explain any difference in the result.
    case 11: {
      std::string inner = fmt::format("From: {}", kInner);
      std::string_view ct = n == 10 ? "Content-Type: message/rfc822; name=\"original.eml\""
                                    : "Content-Type: message/rfc822";
      return crlf({from(), "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "", "--B",
                   "Content-Type: text/plain", "", "Outer.", "--B", ct, "", inner, "Content-Type: text/plain", "",
                   "Inner.", "--B--"});
    }
    case 12:
      // The length is given because the text holds zero bytes: without it the string would end
      // after the first two bytes. The count is 4 leading bytes plus 18 characters.
      return std::string("\xFF\xFE\x00\x00 not a mail at all", 22);
    case 13:
      // Lines here end in a bare LF, unlike the fixtures made by crlf(), so this case also covers
      // header scanning without CR.
      return "Message-ID: <123.JavaMail@h>\n"
             "Date: Mon, 14 May 2001 16:39:00 -0700\n"
             "From: k@quellan.com\n"
             "To: t@quellan.com\n"
             "Subject: re: meeting\n"
             "Mime-Version: 1.0\n"
             "Content-Type: text/plain; charset=us-ascii\n"
             "\n"
             "ok will do\n";
    case 14:
      return oversize_message();
    case 15:
      return crlf({from(), to(), "Date: Mon, 1 Sep 2026 10:00:00 -0700", "", "hello"});
    case 17:
      // The two bytes C3 A9 are one UTF-8 character, sent here with no charset parameter. The next
      // case has the same body with the charset declared.
      return crlf({from(), "Content-Type: text/plain", "", "caf\xC3\xA9"});
    case 18:
      return crlf({from(), "Content-Type: text/plain; charset=utf-8", "", "caf\xC3\xA9"});
    case 19:
      return crlf({from(), "Content-Type: text/plain; format=flowed", "", "soft ", "wrapped"});
    case 20:
      return crlf({from(), "Content-Type: text/plain; format=fixed", "", "hard", "wrapped"});
    case 21:
      return crlf({from(), to(), "Cc:", "", "hello"});
    case 22:
      // The Cc value is a space and goes on in a continuation line that is also just a space, so
      // the whole folded value is blank.
      return crlf({from(), to(), "Cc: ", " ", "Subject: x", "", "hello"});
    case 23:
      // The value is an empty quoted name with an empty group: it has characters, yet it holds no
      // address.
      return crlf({from(), to(), "Cc: \"\":;", "", "hello"});
    case 24:
      return crlf({from(), to(), "Cc:", fmt::format(" {}", kSecond), "", "hello"});
    case 25:
      // The folded line belongs to Subject. A scan that credits any continuation line to the Cc
      // before it would wrongly see a value there.
      return crlf({from(), to(), "Cc:", "Subject: a folded", " subject line", "", "hello"});
    case 26:
      return crlf({from(), "To:", fmt::format("Cc: {}", kSecond), "", "hello"});
    case 27:
      // A space stands between name and colon, so a scan that looks for "To:" as a fixed prefix
      // would miss both headers.
      return crlf({from(), fmt::format("To : {}", kRecipient), fmt::format("Cc : {}", kSecond), "", "hello"});
    default:
      return {};
  }
}

// Counts the claim whether it holds or not, so that the report can set the failures against the
// total. The names keep the order in which the claims were made.
void record_claim(const std::string& name, bool holds, std::uint32_t& count, std::vector<std::string>& failed) {
  ++count;
  if (!holds) failed.push_back(name);
}

// Runs the fixtures in number order and makes the claims as it goes. If a required read fails, the
// reader's error is returned in place of the report, and failures gathered up to then are not
// included.
std::expected<void, std::string> survey_selftest(std::FILE* out, int& write_error) {
  write_error = 0;
  std::uint32_t count = 0;
  std::vector<std::string> failed;
  auto claim = [&](const char* name, bool holds) { record_claim(name, holds, count, failed); };
  auto read = [](const std::string& bytes) { return mime::read_message(bytes); };
  auto probe = [](const std::string& bytes) { return survey_probe(bytes); };
  // Fixture n through the reader and the probe, for claims about both.
  auto both = [&](int n) {
    auto m = selftest_fixture(n);
    // The braces make the order certain: initializers in a braced list are evaluated left to
    // right, so the reader runs before the probe.
    return std::pair{read(m), probe(m)};
  };
  // The same, for the fixtures that go through the probe first.
  auto probe_first = [&](int n) {
    auto m = selftest_fixture(n);
    // The probe gets a statement of its own so that it is finished before the reader starts.
    auto p = probe(m);
    return std::pair{read(m), std::move(p)};
  };
  // A fixture that must be quiet on both sides: the reader names no loss `id`
  // and the probe does not flag it.
  auto quiet = [&](int n, const char* name, std::string_view id, bool (*flagged)(const SurveyProbe&)) {
    // The probe runs only if the reader named no such loss, yet the claim is made once in either
    // case, so the total stays the same. `flagged` is a plain function pointer, so the lambdas
    // passed for it can't capture anything.
    auto m = selftest_fixture(n);
    bool holds = !has_loss(read(m), id);
    if (holds) holds = !flagged(probe(m));
    claim(name, holds);
  };

  {  // 1: plain
    auto m = selftest_fixture(1);
    auto r = read(m);
    if (!r) return std::unexpected(r.error());
    claim("plain: text body arrives", contains(r->bodyText, "hello"));
    claim("plain: a clean message loses nothing", r->loss.empty());
    claim("plain: the To recipient is carried", r->to.size() == 1);
  }
  {  // 2: broken-to
    auto m = selftest_fixture(2);
    auto r1 = read(m);
    if (!r1) {
      // For this fixture a rejected message is a failed claim and doesn't end the run. The two
      // claims of the other branch are then not made, so the total is one lower.
      claim("broken-to: read must not throw", false);
    } else {
      claim("broken-to: the raw text is carried", !r1->to.empty());
      auto r2 = read(m);
      claim("broken-to: the degradation is NAMED", has_loss(r2, feature::kRecipients));
    }
  }
  {  // 3: calendar
    auto [r, p] = both(3);
    claim("calendar: emission fires", has_loss(r, feature::kCalendar));
    claim("calendar: probe sees the vanish shape", p.calUnnamed == 1);
  }
  {  // 4: cid
    auto [r, p] = both(4);
    claim("cid: emission fires", has_loss(r, feature::kRelatedCid));
    claim("cid: probe sees part+ref", p.cidParts == 1 && p.cidRefsInHtml);
  }
  {  // 5: nested
    auto [r, p] = both(5);
    claim("nested: emission fires", has_loss(r, feature::kNested));
    // Both plain parts hold text, so a count of two is the sign that one body competes with
    // another. The cases with an empty part expect the count to stay below two.
    claim("nested: probe counts two nonempty plain leaves", p.plainNonempty == 2);
  }
  {  // 6: empty-first
    auto [r, p] = probe_first(6);
    claim("empty-first: probe claims no overwrite condition", p.plainNonempty < 2);
    claim("empty-first: seam emits no overwrite", !has_loss(r, feature::kNested));
  }
  {  // 7: empty-after
    auto [r, p] = both(7);
    if (!r) return std::unexpected(r.error());
    // Both halves must hold together: the real text is gone from the body, and the reader names
    // the loss. A change that keeps the text would fail this claim as well.
    claim("empty-after: the artifact part destroys the body AND the channel says so",
          !contains(r->bodyText, "real body") && has_loss(*r, feature::kNested));
    claim("empty-after: probe stays conservative (cry-wolf column carries it)", p.plainNonempty < 2);
  }
  {  // 8: textual-cid
    auto [r, p] = probe_first(8);
    claim("textual-cid: probe does not claim the drop condition", p.cidParts == 0);
    claim("textual-cid: seam does not emit cid loss (the part became the body)",
          !has_loss(r, feature::kRelatedCid));
  }
  {  // 9: enriched
    auto m = selftest_fixture(9);
    auto p = probe(m);
    auto r1 = read(m);
    if (!r1) return std::unexpected(r1.error());
    claim("enriched: probe sees the vanish class", p.otherTextualUnnamed == 1);
    claim("enriched: part is not an attachment", r1->attachments.empty());
    // The markup in the fixture contains "rich", so finding that word in the HTML body would mean
    // the enriched part was taken as one.
    claim("enriched: part is not a body", !contains(r1->bodyHtml, "rich"));
    auto r2 = read(m);
    claim("enriched: the drop NAMES itself (mailtally wave: TextualPartDropped)",
          has_loss(r2, feature::kTextualPart));
  }
  {  // 10: named-forward
    auto [r, p] = both(10);
    claim("named-forward: seam stays quiet", !has_loss(r, feature::kMessageRfc822));
    claim("named-forward: probe claims no condition", p.rfc822Unnamed == 0);
  }
  {  // 11: forward
    auto r = read(selftest_fixture(11));
    claim("rfc822: the opaque forward names itself", has_loss(r, feature::kMessageRfc822));
  }
  {  // 12: hostile
    auto p = probe(selftest_fixture(12));
    claim("hostile: raw scan claims no headers", !p.hdrTo && !p.hdrDate);
  }
  {  // 13: quellan-style
    auto [r, p] = probe_first(13);
    if (!r) return std::unexpected(r.error());
    claim("quellan-style: To/Date/Message-ID/Mime seen", p.hdrTo && p.hdrDate && p.hdrMessageId && p.hdrMime);
    claim("quellan-style: body arrives", contains(r->bodyText, "ok will do"));
    // The size is tested before the first element is read, so an empty loss list fails the claim
    // without an access out of range.
    claim("quellan-style: To carried; the only loss named is the raw Date carry (S4)",
          r->to.size() == 1 && r->loss.size() == 1 && r->loss[0].featureId == feature::kDate);
  }
  std::string big;  // fixture 14 stays allocated until the self-test ends
  {  // 14: oversize
    big = selftest_fixture(14);
    const std::string& m = big;
    auto r = read(m);
    claim("oversize: emission fires", has_loss(r, feature::kOversize));
    auto p = probe(m);
    claim("oversize: probe sees it", p.oversize == 1);
  }
  {  // 15: date
    auto [r, p] = both(15);
    claim("date: emission fires", has_loss(r, feature::kDate));
    claim("date: probe sees the header", p.hdrDate);
  }
  quiet(16, "date: absent Date is quiet", feature::kDate, [](const SurveyProbe& p) { return p.hdrDate; });
  {  // 17: charset-fallback
    auto m = selftest_fixture(17);
    auto r1 = read(m);
    if (!r1) return std::unexpected(r1.error());
    claim("charset-fallback: sniffed UTF-8 arrives whole", contains(r1->bodyText, "caf\xC3\xA9"));
    auto r2 = read(m);
    claim("charset-fallback: emission fires", has_loss(r2, feature::kCharsetFallback));
    claim("charset-fallback: probe sees the shape", probe(m).undeclNonAscii);
  }
  quiet(18, "charset-fallback: a declared charset is quiet on both sides", feature::kCharsetFallback,
        [](const SurveyProbe& p) { return p.undeclNonAscii; });
  {  // 19: flowed
    auto [r, p] = both(19);
    claim("flowed: emission fires", has_loss(r, feature::kFormatFlowed));
    claim("flowed: probe sees the parameter", p.formatFlowed);
  }
  quiet(20, "flowed: format=fixed is quiet on both sides", feature::kFormatFlowed,
        [](const SurveyProbe& p) { return p.formatFlowed; });
  {  // 21: empty-cc
    auto [r, p] = both(21);
    if (!r) return std::unexpected(r.error());
    claim("empty-cc: probe sees a present, EMPTY Cc", p.hdrCc && p.hdrCcEmpty && !p.hdrToEmpty);
    claim("empty-cc: seam carries nothing and names nothing", r->cc.empty() && r->loss.empty());
  }
  {  // 22: folded blank Cc
    claim("empty-cc: a folded blank Cc is still empty to the probe", probe(selftest_fixture(22)).hdrCcEmpty);
  }
  {  // 23: nothing-cc
    auto m = selftest_fixture(23);
    auto r = read(m);
    if (!r) return std::unexpected(r.error());
    // Both flags are needed: a header that is absent and one that is present but blank must each
    // fail. The claim is made once whichever test fails first.
    bool holds = probe(m).hdrCc;
    if (holds) holds = !probe(m).hdrCcEmpty;
    claim("nothing-cc: probe sees a present, NON-empty Cc", holds);
    bool carried = r->cc.size() == 1;
    if (carried) {
      // The message is read again only if exactly one Cc entry came through, since a named loss
      // alone would not show that the raw text was kept.
      auto again = read(m);  // nothing_cc_names_loss
      carried = has_loss(again, feature::kRecipients);
    }
    claim("nothing-cc: the seam carries the raw text AND names it", carried);
  }
  {  // 24: folded-cc
    auto [r, p] = both(24);
    if (!r) return std::unexpected(r.error());
    claim("folded-cc: a Cc whose address sits only on a CONTINUATION line is not empty, and is carried",
          !p.hdrCcEmpty && r->cc.size() == 1 && r->loss.empty());
  }
  {  // 25: folded subject
    claim("empty-cc: a LATER header's continuation text is not credited to the empty Cc",
          probe(selftest_fixture(25)).hdrCcEmpty);
  }
  {  // 26: empty-to
    auto [r, p] = both(26);
    if (!r) return std::unexpected(r.error());
    claim("empty-to: the To side of the empty-flag pair is computed too, and the seam stays quiet",
          p.hdrTo && p.hdrToEmpty && !p.hdrCcEmpty && r->to.empty() && r->loss.empty());
  }
  {  // 27: spaced-colon
    auto m = selftest_fixture(27);
    auto r = read(m);
    if (!r) return std::unexpected(r.error());
    // Each later condition is looked at only if the probe found To, so one claim covers both
    // headers on both sides.
    bool holds = probe(m).hdrTo;
    if (holds) holds = probe(m).hdrCc && r->to.size() == 1 && r->cc.size() == 1 && r->loss.empty();
    claim("spaced-colon: probe and seam agree the headers are present and carried", holds);
  }

  // With two failures among 49 claims the report starts "selftest FAILED (2/49): " and lists the
  // names with "; " between them. Nothing is written to the stream in this case.
  if (!failed.empty()) {
    std::string text = fmt::format("selftest FAILED ({}/{}): ", failed.size(), count);
    for (std::size_t i = 0; i < failed.size(); ++i) {
      if (i) text += "; ";
      text += failed[i];
    }
    return std::unexpected(std::move(text));
  }
  std::string line = fmt::format("selftest OK \u2014 {} claims\n", count);
  errno = 0;
  // The flush is tried only after a full write, and it brings out errors that buffering would
  // hide. A failure here sets write_error but the function still returns success, so the caller
  // has to look at both.
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0)
    write_error = errno != 0 ? errno : EIO;
  return {};
}

}  // namespace halm::mailtally
