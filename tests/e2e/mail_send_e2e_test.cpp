// Sending as a user whose mail login is not an address, in the real program
// against a private Dovecot and the aiosmtpd peer: the account editor asks for
// the From address and name, "Test connection" tries SMTP too, the inbox shows
// a multipart message's text (not its MIME framing) as its snippet, and a reply
// opens with the original quoted below an empty top, goes out with a
// Message-ID and the encoded name, is filed in the server's Sent folder and
// marks the original answered (both read back with doveadm). Screenshots of
// the inbox and the reply are kept.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/keyring.h"
#include "support/mail_peers.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const std::string kLogin = "ann";
const std::string kPass = "Pw-2b7d41-imap";

void fill(Session& s, const std::string& css, const std::string& value) {
  s.script("const el = document.querySelector(arguments[0]);"
           "const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
           "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);"
           "el.dispatchEvent(new Event('input', {bubbles: true}));",
           {css, value});
}

void click(Session& s, const std::string& css) { s.script("document.querySelector(arguments[0]).click()", {css}); }

// The text of one part of the listed row with this subject, or null (an expression).
std::string row_js(const std::string& subject, const std::string& what) {
  return "(([...document.querySelectorAll('.mail-threads li')].find((l) => l.querySelector('.subject').textContent === " + json(subject).dump() +
         ") || {querySelector: () => null}).querySelector(" + json(what).dump() + ")?.textContent ?? null)";
}

}  // namespace

TEST(MailSendEndToEnd, ALoginThatIsNoAddressSendsARealReplyFiledInSentAndMarksTheOriginalAnswered) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up on the private bus";
  MailPeers peers({kLogin + ":" + kPass});
  peers.create(kLogin, "Sent");
  peers.save(kLogin, "INBOX",
             "From: Bob Stone <bob@example.com>\r\nTo: ann@example.com\r\nSubject: Lunch plans\r\nDate: Mon, 01 Jan 2024 09:00:00 +0000\r\n"
             "Message-ID: <lunch-1@example.com>\r\n\r\nShall we have lunch on Friday?\r\nThe usual place.\r\n");
  peers.save(kLogin, "INBOX",
             "From: Finance <finance@example.com>\r\nTo: ann@example.com\r\nSubject: Quarterly numbers\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
             "Message-ID: <q-1@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"===============4242==\"\r\n\r\n"
             "This is a multi-part message in MIME format.\r\n--===============4242==\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\nCaf=C3=A9 revenue rose 12% this quarter.\r\n--===============4242==\r\n"
             "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Caf&eacute; revenue rose 12% this quarter.</p>\r\n--===============4242==--\r\n");
  const int lunch_uid = peers.uids(kLogin, "INBOX").at(0);

  AppUnderTest app({{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}, {"SSL_CERT_FILE", peers.ca()}, {"HALM_TEST_TLS_CERT", peers.cert()}});
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());

  // Settings → Accounts & Email: the login "ann" is no address, so the From address is asked for.
  click(*s, ".rail-item[aria-label=Settings]");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.settings-nav')", true));
  s->script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === 'Accounts & Email').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.mail-editor [data-field=imapHost]')", true));
  fill(*s, ".mail-editor [data-field=imapHost]", "localhost");
  fill(*s, ".mail-editor [data-field=imapPort]", std::to_string(peers.imap_port()));
  fill(*s, ".mail-editor [data-field=imapUser]", kLogin);
  fill(*s, ".mail-editor [data-field=imapPass]", kPass);
  fill(*s, ".mail-editor [data-field=smtpHost]", "localhost");
  fill(*s, ".mail-editor [data-field=smtpPort]", std::to_string(peers.smtp_port()));
  fill(*s, ".mail-editor [data-field=smtpUser]", "ann");
  // A wrong SMTP password fails the test even though IMAP logs in.
  fill(*s, ".mail-editor [data-field=smtpPass]", "wrong");
  click(*s, ".mail-editor [data-action=test-connection]");
  EXPECT_TRUE(s->wait_for("return /^SMTP: authentication failed/.test((document.querySelector('.mail-editor-status') || {}).textContent || '')", true))
      << s->text("return (document.querySelector('.mail-editor-status') || {}).textContent || ''");
  fill(*s, ".mail-editor [data-field=smtpPass]", "secret");
  click(*s, ".mail-editor [data-action=test-connection]");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-editor-status') || {}).textContent", "Connection works."));
  click(*s, ".mail-editor [data-action=save-account]");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-editor-status') || {}).textContent", "From address is needed."));
  fill(*s, ".mail-editor [data-field=fromAddress]", "ann@example.com");
  fill(*s, ".mail-editor [data-field=displayName]", "Ann Müller");
  click(*s, ".mail-editor [data-action=save-account]");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('.mail-editor-status') || {}).textContent", "Saved."));
  // Listed once, with Edit beside it.
  EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.accounts-email [data-account]').length", 1));

  // The inbox: the multipart message's snippet is its decoded text.
  click(*s, ".rail-item[aria-label=Mail]");
  ASSERT_TRUE(s->wait_for("return " + row_js("Quarterly numbers", ".snippet") + " !== null", true, 300));
  EXPECT_TRUE(s->wait_for("return /^Café revenue rose 12% this quarter\\./.test(" + row_js("Quarterly numbers", ".snippet") + " || '')", true))
      << s->text("return " + row_js("Quarterly numbers", ".snippet"));
  app.keep_screenshot("mail-send-inbox");

  // A reply: the original quoted below, the cursor at the top of the body.
  s->script("[...document.querySelectorAll('.mail-threads li')].find((l) => l.querySelector('.subject').textContent === 'Lunch plans').click()");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.mailState().messageSubject", "Lunch plans"));
  s->script("[...document.querySelectorAll('.mail-reader header button')].find((b) => b.textContent === 'Reply').click()");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('.compose [data-field=subject]') || {}).value", "Re: Lunch plans"));
  const std::string body = s->text("return document.querySelector('.compose [data-field=body]').value");
  EXPECT_EQ(body.rfind("\n\n", 0), 0u) << body;
  EXPECT_TRUE(std::regex_search(body, std::regex("Bob Stone\"? <bob@example\\.com> wrote:\n> Shall we have lunch on Friday\\?\n> The usual place\\.$"))) << body;
  EXPECT_TRUE(s->wait_for("const b = document.querySelector('.compose [data-field=body]'); return document.activeElement === b && b.selectionStart === 0", true));
  fill(*s, ".compose [data-field=body]", "Friday works.\n" + body);
  app.keep_screenshot("mail-send-reply");
  click(*s, ".compose .compose-actions .primary");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => /^Sent to .*bob@example\\.com.* — Re: Lunch plans$/.test(t.textContent))", true, 300))
      << s->text("return [...document.querySelectorAll('.toast-text, .compose .error')].map((t) => t.textContent).join(' | ')");

  // What went out: From with the name, a Message-ID on the From domain, threaded under the original.
  json sent;
  for (int i = 0; i < 50 && (sent = peers.sent()).size() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  const json& h = sent[0]["headers"];
  EXPECT_EQ(h["From"], "Ann Müller <ann@example.com>") << h.dump();
  const std::string mid = h.value("Message-ID", "");
  EXPECT_TRUE(std::regex_match(mid, std::regex("<[0-9a-f]{32}@example\\.com>"))) << h.dump();
  EXPECT_EQ(h["In-Reply-To"], "<lunch-1@example.com>");

  // The Sent copy (the same message) and the \Answered flag, as the server has them.
  const auto copies = peers.uids(kLogin, "Sent");
  ASSERT_EQ(copies.size(), 1u) << peers.doveadm("mailbox list -u ann");
  const std::string copy = peers.doveadm("fetch -u ann hdr mailbox Sent uid " + std::to_string(copies[0]));
  EXPECT_NE(copy.find("Message-ID: " + mid), std::string::npos) << copy;
  EXPECT_NE(peers.flags(kLogin, "Sent", copies[0]).find("\\Seen"), std::string::npos);
  EXPECT_NE(peers.flags(kLogin, "INBOX", lunch_uid).find("\\Answered"), std::string::npos) << peers.flags(kLogin, "INBOX", lunch_uid);
  s->end();
}
