// Mail in the real program against a private Dovecot and the aiosmtpd peer,
// with the passwords in a private gnome-keyring: adding an account in
// Settings, paging the inbox, reading (which marks read), server search, a
// folder deleted and made again, a hostile message in the sealed frame, a
// remote picture asked for only after "Show images",
// compose with cc, bcc and an attachment, a reply, Draft reply's answer
// (from a scripted model) in the reply, the rail's mail agents (made in its
// form, held open in Agents), Offline, and home's mail cards; then, with the
// IMAP account removed, the mailbox of a Google link over XOAUTH2 (the token
// from the identity fake is the peer's password) and the reconnect text of a
// Gmail link without the mail scope. Screenshots with a message open, of the
// rail's agents, of home and of the Google mailbox are kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/agent_script.h"
#include "support/browser_stand_in.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/keyring.h"
#include "support/mail_peers.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const std::string kUser = "ann@example.com";
const std::string kImapPass = "Pw-7f3c9e21-imap";
const std::string kGmail = "me@gmail.example";
const std::string kGmailToken = "gmail-at-5d41402abc4b";
const std::string kMailScope = "https://mail.google.com/";
const std::string kEmailScope = "https://www.googleapis.com/auth/userinfo.email";

std::string message(int n, const std::string& subject, const std::string& body, const std::string& extra = "") {
  char date[64];
  std::snprintf(date, sizeof date, "Mon, 01 Jan 2024 %02d:%02d:%02d +0000", 8 + n / 3600, (n / 60) % 60, n % 60);
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) + "@example.com>\r\nTo: " + kUser + "\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <m" + std::to_string(n) + "@example.com>\r\n" + extra + "\r\n" + body + "\r\n";
}

// Sets a React-controlled field as typing would.
void fill(Session& s, const std::string& css, const std::string& value) {
  s.script("const el = document.querySelector(arguments[0]);"
           "const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
           "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);"
           "el.dispatchEvent(new Event('input', {bubbles: true}));",
           {css, value});
}

void click(Session& s, const std::string& css) { s.script("document.querySelector(arguments[0]).click()", {css}); }

int threads_shown(Session& s) { return s.script("return document.querySelectorAll('.mail-threads li').length").get<int>(); }

bool select_subject(Session& s, const std::string& subject) {
  if (!s.wait_for("return [...document.querySelectorAll('.mail-threads li')].some((l) => l.querySelector('.subject').textContent === " + json(subject).dump() + ")", true))
    return false;
  const json r = s.script("const li = [...document.querySelectorAll('.mail-threads li')].find((l) => l.querySelector('.subject').textContent === arguments[0]); li.click();"
                          "return [li.dataset.id, window.__halmTest.mailState().selectedId]", {subject});
  std::fprintf(stderr, "[select] %s\n", r.dump().c_str());
  return s.wait_for("return (document.querySelector('.mail-reader h2') || {}).textContent === " + json(subject).dump(), true);
}

// The text the sealed frame shows, read through WebDriver's frame switch would
// need the frame's origin; the page only learns its height. So the body is
// checked through the message the page loaded.
std::string loaded_subject(Session& s) { return s.text("return window.__halmTest.mailState().messageSubject || ''"); }

}  // namespace

TEST(MailEndToEnd, AddsAnAccountReadsSearchesSendsAndKeepsPasswordsInTheKeyring) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up on the private bus";
  MailPeers peers({kUser + ":" + kImapPass, kGmail + ":" + kGmailToken});
  peers.save(kGmail, "INBOX", message(600, "Hello from Gmail", "sent to the Google mailbox"));
  for (int n = 1; n <= 130; ++n)
    peers.save(kUser, "INBOX", n == 1 ? message(n, "Needle in the haystack", "the oldest one") : message(n, "Message " + std::to_string(n), "body of " + std::to_string(n)));
  peers.save(kUser, "INBOX",
             message(200, "Hostile HTML", "",
                     "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n") +
                 "<p>Visible text</p><script>window.top.canary = 1; document.title = 'x'</script>"
                 "<img src=x onerror=\"window.canary = 1\"><a href=\"javascript:window.canary = 1\">js</a>"
                 "<svg><script>window.canary = 1</script></svg><base href=\"https://evil.example/\">"
                 "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/\">"
                 "<form action=\"https://evil.example/\"><input name=q></form>"
                 "<div style=\"background:url(https://evil.example/b.png)\">styled</div>\r\n");
  peers.create(kUser, "Reset");
  for (int n = 1; n <= 3; ++n) peers.save(kUser, "Reset", message(300 + n, "Old " + std::to_string(n), "old body " + std::to_string(n)));
  peers.create(kUser, "Pictures");
  peers.save(kUser, "Pictures",
             message(500, "Picture news", "", "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n") +
                 "<p>Look at this</p><img src=\"https://127.0.0.1:" + std::to_string(peers.image_port()) +
                 "/pic.png\" width=\"40\" height=\"40\" alt=\"pic\">\r\n");
  // A message laid out as tall as whatever shows it.
  peers.create(kUser, "Sizes");
  peers.save(kUser, "Sizes",
             message(510, "Full height", "", "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n") +
                 "<html><head><style>html,body{height:100%}</style></head><body><p>As tall as its frame</p></body></html>\r\n");

  FakeServices fakes({"--hub", "--remote", "hub", "--identity", "--identity-email=" + kGmail});
  TempDir browser("halm-browser");
  // The window accepts the peers' certificate on loopback (test mode only), so the image host serves https.
  AppUnderTest app({{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}, {"SSL_CERT_FILE", peers.ca()}, {"HALM_TEST_TLS_CERT", peers.cert()}});
  ASSERT_TRUE(app.x_ok());
  install_browser_stand_in(app, browser.path());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  use_fake_hub(*s, fakes);

  // Settings → Accounts & Email: the account editor, as a user fills it.
  click(*s, ".rail-item[aria-label=Settings]");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.settings-nav')", true));
  s->script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === 'Accounts & Email').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.mail-editor [data-field=imapHost]')", true));
  fill(*s, ".mail-editor [data-field=imapHost]", "localhost");
  fill(*s, ".mail-editor [data-field=imapPort]", std::to_string(peers.imap_port()));
  fill(*s, ".mail-editor [data-field=imapUser]", kUser);
  fill(*s, ".mail-editor [data-field=imapPass]", kImapPass);
  fill(*s, ".mail-editor [data-field=smtpHost]", "localhost");
  fill(*s, ".mail-editor [data-field=smtpPort]", std::to_string(peers.smtp_port()));
  fill(*s, ".mail-editor [data-field=smtpUser]", "ann");
  fill(*s, ".mail-editor [data-field=smtpPass]", "secret");
  click(*s, ".mail-editor [data-action=test-connection]");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-editor-status') || {}).textContent", "Connection works."));
  click(*s, ".mail-editor [data-action=save-account]");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('.mail-editor-status') || {}).textContent", "Saved.")) << toasts(*s);
  ASSERT_TRUE(s->wait_for("return window.__halmTest.mailState().accounts.length", 1));
  app.keep_screenshot("mail-settings");
  const std::string id = s->text("return window.__halmTest.mailState().accounts[0].id");
  std::string found;
  for (int i = 0; i < 50 && (found = keyring.lookup("mail:" + id + ":imap")).find(kImapPass) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(found.find(kImapPass), std::string::npos) << found;
  EXPECT_NE(keyring.lookup("mail:" + id + ":smtp").find("secret = secret"), std::string::npos);
  const std::string accounts_file = read_file(app.data_dir() / "email-accounts.json");
  EXPECT_NE(accounts_file.find(kUser), std::string::npos) << accounts_file;
  EXPECT_EQ(files_holding(app.home().root(), kImapPass), std::vector<std::string>{});

  // The inbox: page 1, then paging past 120 by scrolling.
  click(*s, ".rail-item[aria-label=Mail]");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.mail-threads li').length", 50, 600)) << s->text("return JSON.stringify(window.__halmTest.mailState())");
  EXPECT_EQ(s->script("return window.__halmTest.mailState().total"), 131);
  for (int i = 0; i < 60 && threads_shown(*s) < 131; ++i) {
    s->script("const l = document.querySelector('.mail-threads'); l.scrollTop = l.scrollHeight; l.dispatchEvent(new Event('scroll'));");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(threads_shown(*s), 131);

  // Opening an unread message marks it read on the server.
  const auto inbox = peers.uids(kUser, "INBOX");
  ASSERT_EQ(inbox.size(), 131u);
  ASSERT_TRUE(select_subject(*s, "Message 77")) << s->text("return JSON.stringify(window.__halmTest.mailState())") << " h2="
                                              << s->text("return (document.querySelector('.mail-reader h2') || {}).textContent || 'none'")
                                              << " li=" << s->text("return [...document.querySelectorAll('.mail-threads li .subject')].slice(0, 5).map((x) => x.textContent).join('|')");
  bool seen = false;
  for (int i = 0; i < 50 && !(seen = peers.flags(kUser, "INBOX", inbox[76]).find("\\Seen") != std::string::npos); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(seen) << peers.flags(kUser, "INBOX", inbox[76]);
  EXPECT_EQ(peers.flags(kUser, "INBOX", inbox[75]).find("\\Seen"), std::string::npos);

  // The hostile message: sealed, nothing of it ran in the page, the frame's origin is opaque.
  ASSERT_TRUE(select_subject(*s, "Hostile HTML"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.mail-reader iframe.sanitized-frame')", true));
  EXPECT_TRUE(s->wait_for("return document.querySelector('.mail-reader iframe.sanitized-frame').getAttribute('sandbox')", "allow-scripts"));
  EXPECT_EQ(s->script("return document.querySelector('.mail-reader iframe.sanitized-frame').getAttribute('referrerpolicy')"), "no-referrer");
  EXPECT_TRUE(s->wait_for("return document.querySelector('.mail-reader iframe.sanitized-frame').offsetHeight > 100", true)) << "the frame never reported its height";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(s->script("return typeof window.canary"), "undefined");
  EXPECT_EQ(s->script("try { return document.querySelector('.mail-reader iframe.sanitized-frame').contentDocument === null } catch (e) { return true }"), true);
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-image-banner') || {}).textContent || ''",
                          "Remote images are blocked for privacy. Show images"));
  // A message shaped like the frame's, from the page itself, is ignored.
  s->script("window.postMessage({halmEmail: 1, kind: 'height', height: 9000}, '*')");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(s->script("return document.querySelector('.mail-reader iframe.sanitized-frame').offsetHeight").get<int>(), 9000);
  {
    const json cleaned = hook(*s, "mailSanitize", {"<p>a</p><script>x()</script><img src=x onerror=y()><a href='javascript:z()'>l</a><a href='data:text/html,q'>d</a>"
                                                   "<svg><script>1</script></svg><base href='https://e/'><meta http-equiv=refresh content=0><form><input></form>"});
    const std::string out = cleaned["ok"].get<std::string>();
    for (const char* bad : {"<script", "onerror", "javascript:", "data:text/html", "<base", "<meta", "<form", "<input"}) EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in " << out;
    EXPECT_NE(out.find("<p>a</p>"), std::string::npos) << out;
  }
  {
    // A blocked picture's stand-in keeps the proportion its picture declares, unless the message set its own height.
    const json cleaned = hook(*s, "mailSanitize", {"<img src='https://t.example/a.png' width='600' height='200'>"
                                                   "<img src='https://t.example/b.png' width='600' height='200' style='height:50px'>"
                                                   "<img src='https://t.example/c.png' width='600'>"});
    const std::string out = cleaned["ok"].get<std::string>();
    EXPECT_EQ(out.find("t.example"), std::string::npos) << out;
    EXPECT_NE(out.find("style=\"aspect-ratio:600/200;\""), std::string::npos) << out;
    EXPECT_NE(out.find("style=\"height:50px\""), std::string::npos) << out;
    EXPECT_EQ(out.find("aspect-ratio", out.find("aspect-ratio") + 1), std::string::npos) << out;
  }

  // A remote picture: nothing is asked of its host until "Show images", then the frame loads it.
  s->script("window.__halmTest.mailOpenFolder('Pictures')");
  // The list's snippet of this HTML-only message is its text, not its markup.
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-threads li .snippet') || {}).textContent || ''", "Look at this"));
  ASSERT_TRUE(select_subject(*s, "Picture news"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.mail-reader iframe.sanitized-frame')", true));
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-image-banner') || {}).textContent || ''",
                          "Remote images are blocked for privacy. Show images"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(peers.image_requests(), "");
  // The frame takes its content's height and keeps it: a height measured off
  // the frame itself would grow it a few pixels at every answer.
  const auto frame_height = [&] { return s->script("return document.querySelector('.mail-reader iframe.sanitized-frame').offsetHeight").get<int>(); };
  const int settled = frame_height();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(frame_height(), settled);
  EXPECT_LT(settled, 300);
  click(*s, ".mail-image-banner button");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-image-banner') || {}).textContent || ''",
                          "Remote images are shown for this message. Hide images"));
  std::string asked;
  // A loaded machine can take a while to lay the frame out again with its pictures.
  for (int i = 0; i < 300 && (asked = peers.image_requests()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(asked, "/pic.png\n") << s->script("const f = document.querySelector('.mail-reader iframe.sanitized-frame'); return f ? [f.getAttribute('src'), f.offsetHeight, (f.getAttribute('srcdoc') || '').slice(0, 400)] : null").dump();
  app.keep_screenshot("mail-images-shown");

  // Content as tall as its frame does not make the frame grow after it.
  s->script("window.__halmTest.mailOpenFolder('Sizes')");
  ASSERT_TRUE(select_subject(*s, "Full height"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.mail-reader iframe.sanitized-frame')", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  const int full = frame_height();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(frame_height(), full);
  EXPECT_LT(full, 400);

  // Server search finds what the loaded page does not hold.
  s->script("window.__halmTest.mailOpenFolder('INBOX')");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.mail-threads li').length >= 50", true));
  fill(*s, ".mail-search", "Needle");
  s->script("document.querySelector('.mail-search').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))");
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.mail-threads li .subject')].map((x) => x.textContent).join('|')", "Needle in the haystack"));
  s->script("document.querySelector('.mail-search').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");

  // A folder deleted and made again under the same name: the new messages, never an old cached body.
  s->script("window.__halmTest.mailOpenFolder('Reset')");
  ASSERT_TRUE(select_subject(*s, "Old 1"));
  ASSERT_TRUE(s->wait_for("return window.__halmTest.mailState().messageSubject", "Old 1"));
  peers.remove(kUser, "Reset");
  peers.create(kUser, "Reset");
  for (int n = 1; n <= 3; ++n) peers.save(kUser, "Reset", message(400 + n, "New " + std::to_string(n), "new body " + std::to_string(n)));
  s->script("window.__halmTest.mailOpenFolder('INBOX')");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.mailState().folder", "INBOX"));
  s->script("window.__halmTest.mailOpenFolder('Reset')");
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.mail-threads li .subject')].map((x) => x.textContent).join('|')", "New 3|New 2|New 1"));
  EXPECT_TRUE(s->wait_for("return /^New /.test(window.__halmTest.mailState().messageSubject || '')", true)) << loaded_subject(*s);

  // Compose with cc, bcc and an attachment.
  click(*s, ".mail-rail .primary");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.compose [data-field=to]')", true));
  fill(*s, ".compose [data-field=to]", "bob@example.com");
  fill(*s, ".compose [data-field=cc]", "carl@example.com");
  fill(*s, ".compose [data-field=bcc]", "hidden@example.com");
  fill(*s, ".compose [data-field=subject]", "Report attached");
  fill(*s, ".compose [data-field=body]", "Here it is.");
  s->script("const dt = new DataTransfer();"
            "const bytes = new Uint8Array(70000); for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 255;"
            "dt.items.add(new File([bytes], 'report.bin', {type: 'application/octet-stream'}));"
            "const input = document.querySelector('.compose [data-field=attach]'); input.files = dt.files;"
            "input.dispatchEvent(new Event('change', {bubbles: true}));");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.compose-attachments .chip').length", 1));
  click(*s, ".compose .compose-actions .primary");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('Sent to bob@example.com — Report attached (+1 attachment)'))", true, 300)) << toasts(*s);
  {
    const json sent = peers.sent();
    ASSERT_EQ(sent.size(), 1u) << sent.dump();
    const json& m = sent[0];
    EXPECT_FALSE(m["headers"].contains("Bcc")) << m["headers"].dump();
    EXPECT_EQ(m["headers"]["Cc"], "carl@example.com");
    EXPECT_NE(m["rcpts"].dump().find("hidden@example.com"), std::string::npos) << m["rcpts"].dump();
    ASSERT_EQ(m["attachments"].size(), 1u);
    std::string bytes(70000, '\0');
    for (int i = 0; i < 70000; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((i * 31) & 255);
    const auto f = app.home().root() / "report.bin";
    write_file(f, bytes);
    int st = 0;
    const std::string sha = run_capture("sha256sum " + shell_quote(f.string()) + " | cut -d' ' -f1", &st);
    EXPECT_EQ(m["attachments"][0]["sha256"].get<std::string>() + "\n", sha);
  }

  // A reply: In-Reply-To is the original Message-ID.
  s->script("window.__halmTest.mailOpenFolder('INBOX')");
  ASSERT_TRUE(select_subject(*s, "Message 130"));
  ASSERT_TRUE(s->wait_for("return window.__halmTest.mailState().messageSubject", "Message 130"));
  s->script("[...document.querySelectorAll('.mail-reader header button')].find((b) => b.textContent === 'Reply').click()");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('.compose [data-field=subject]') || {}).value", "Re: Message 130"));
  fill(*s, ".compose [data-field=body]", "Thanks!");
  click(*s, ".compose .compose-actions .primary");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('Sent to'))", true, 300));
  for (int i = 0; i < 50 && peers.sent().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    const json sent = peers.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["headers"]["In-Reply-To"], "<m130@example.com>") << sent[1]["headers"].dump();
  }

  // Draft reply: a reply to the open message, and the model's answer in its body.
  {
    const std::string drafted = "Thanks, Sender 130 — noon on Friday works for me.";
    const int answers = s->script("return window.__halmTest.snapshot().agentTrace.events.filter((e) => e.kind === 'answer').length").get<int>();
    script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
    script_sse(fakes, reply(drafted));
    s->script("[...document.querySelectorAll('.mail-rail button')].find((b) => b.textContent === 'Draft reply').click()");
    EXPECT_TRUE(s->wait_for("return (document.querySelector('.compose [data-field=subject]') || {}).value", "Re: Message 130"));
    EXPECT_TRUE(s->wait_for("return /s130@example\\.com/.test((document.querySelector('.compose [data-field=to]') || {}).value || '')", true));
    EXPECT_TRUE(turn_ended(*s, "answer", answers)) << agent_trace(*s).dump(1);
    EXPECT_TRUE(s->wait_for("return (document.querySelector('.compose [data-field=body]') || {}).value", drafted)) << toasts(*s);
    const std::string asked = infer_bodies(fakes).dump();
    EXPECT_NE(asked.find("Draft a concise, friendly reply to this email. Subject: \\\"Message 130\\\""), std::string::npos) << asked.substr(0, 2000);
    EXPECT_NE(asked.find("body of 130"), std::string::npos);
    s->script("[...document.querySelectorAll('.compose .compose-actions button')].find((b) => b.textContent === 'Discard').click()");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('.compose')", true));
  }

  // The rail's mail agents: one made in the rail's form is listed (tagged for mail), and holding it opens it in Agents.
  click(*s, ".mail-agent-add");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.mail-agent-new [aria-label=\"Agent name\"]')", true));
  fill(*s, ".mail-agent-new [aria-label=\"Agent name\"]", "receipts");
  fill(*s, ".mail-agent-new [aria-label=\"Agent instructions\"]", "File the receipts in this email and tell me the total.");
  click(*s, ".mail-agent-new button[type=submit]");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.mail-agents [data-agent=receipts]')", true)) << toasts(*s);
  EXPECT_EQ(s->script("return window['__halmStore_halm-agents-v1'].getState().agents.find((a) => a.name === 'receipts').appTags.includes('email')"), true);
  app.keep_screenshot("mail-rail-agents");
  s->script("const b = document.querySelector('.mail-agents [data-agent=receipts]'); b.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));"
            "setTimeout(() => { b.dispatchEvent(new PointerEvent('pointerup', {bubbles: true})); b.click(); }, 700);");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.agents-detail h2') || {}).textContent || ''", "Receipts"));
  EXPECT_EQ(s->script("return window['__halmStore_halm-agents-v1'].getState().agents.find((a) => a.name === 'receipts').history.length"), 0);
  click(*s, ".rail-item[aria-label=Mail]");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.mail-threads li')", true));

  // Offline: nothing reaches Dovecot, the banner shows over the cached list.
  ASSERT_TRUE(select_subject(*s, "Message 129"));
  ASSERT_TRUE(s->wait_for("return window.__halmTest.mailState().messageSubject", "Message 129"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::size_t logins = count_of(peers.dovecot_log(), "imap-login: Login");
  s->script("window.__halmTest.calendarNetworkMode('offline')");
  s->script("window.__halmTest.mailOpenFolder('INBOX')");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-error') || {}).textContent || ''",
                          "Offline mode — showing cached mail. Switch to Online (the mode pill, top-right) to refresh or send."));
  EXPECT_GE(threads_shown(*s), 50);
  app.keep_screenshot("mail-offline");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(count_of(peers.dovecot_log(), "imap-login: Login"), logins);
  s->script("window.__halmTest.calendarNetworkMode('online')");

  // The screenshot a user would look at: a message open.
  s->script("window.__halmTest.mailOpenFolder('INBOX')");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.mail-error') || {}).textContent || ''", ""));
  ASSERT_TRUE(select_subject(*s, "Message 128"));
  EXPECT_TRUE(s->wait_for("return window.__halmTest.mailState().messageSubject", "Message 128"));
  app.keep_screenshot("mail-message-open");

  // Home: the summary and inbox cards read this mailbox; Compose email opens compose, whose
  // suggestions offer the senders of the cached mail.
  s->script("document.querySelector('.rail-item[aria-label=Home]').click()");
  const std::string summary_js = "return (document.querySelector('[data-card=summary]') || {}).textContent || ''";
  EXPECT_TRUE(s->wait_for("return /^Notification Summary\\d+ unread · 50 total\\d+ unread — newest from Sender \\d+\\.Sender \\d+/.test(" +
                              summary_js.substr(7) + ")", true, 300))
      << s->text(summary_js);
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-card=inbox] .home-row')].filter((r) => /^Sender \\d+ Message \\d+$/.test(r.textContent)).length", 3))
      << s->text("return (document.querySelector('[data-card=inbox]') || {}).textContent || ''");
  // The inbox card counts what the summary counts: one number for one mailbox.
  EXPECT_EQ(s->script("return document.querySelector('[data-card=inbox] strong').textContent"),
            s->script("return (/(\\d+) unread/.exec(document.querySelector('[data-card=summary]').textContent) || [])[0]"));
  app.keep_screenshot("mail-home-cards");
  s->script("[...document.querySelectorAll('[data-card=quick] button')].find((b) => b.textContent === 'Compose email').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.compose [data-field=to]')", true));
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('#mail-contacts option')].some((o) => o.value === 's128@example.com')", true))
      << s->text("return [...document.querySelectorAll('#mail-contacts option')].map((o) => o.value).join(' ')");
  s->script("document.querySelector('.overlay [aria-label=Close]').click()");
  // Chart this with nothing selected on home, whose page has no text of its own, says what to select.
  ASSERT_TRUE(s->wait_for("return !document.querySelector('.compose')", true));
  s->script("[...document.querySelectorAll('[data-card=quick] button')].find((b) => b.textContent === 'Chart this').click()");
  const std::string no_selection = R"(No selection. Use "chart this" with rows selected, or "chart 1,2,3" with inline numbers (coming soon).)";
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === " + json(no_selection).dump() + ")", true)) << toasts(*s);

  // With no IMAP account left, the mailbox of a Google link: XOAUTH2 on the endpoint table's host.
  const std::string idp = fakes.url("identity");
  ASSERT_TRUE(s->wait_for("return typeof (window.__halmTest || {}).connectionsEndpoints", "function"));
  s->script("window.__halmTest.connectionsEndpoints(arguments[0])",
            json::array({{{"googleAuth", idp + "/oauth2/authorize"}, {"googleToken", idp + "/oauth2/token"}, {"googleUserInfo", idp + "/google/userinfo"}, {"googleClientId", "halm-test-client"}}}));
  deliver(*s, "test:ai:endpoints", {{"gmailImap", "localhost:" + std::to_string(peers.imap_port())}, {"gmailSmtp", "localhost:" + std::to_string(peers.smtp_port())}});
  fakes.script("identity", json({{"method", "POST"}, {"path", "/oauth2/token"},
                                 {"body", {{"access_token", kGmailToken}, {"token_type", "Bearer"}, {"expires_in", 3600}, {"refresh_token", "gmail-rt-1"}, {"scope", kMailScope + " " + kEmailScope}}}})
                                .dump());
  open_settings(*s, "Accounts & Email");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.email-accounts li[data-account=\"" + id + "\"] button')", true));
  s->script("[...document.querySelectorAll('.email-accounts li[data-account=\"' + arguments[0] + '\"] button')].find((b) => b.textContent === 'Remove').click()", {id});
  ASSERT_TRUE(s->wait_for("return window.__halmTest.mailState().accounts.length", 0));
  s->script("document.querySelector('.google-tile button').click()");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.connectionsAccounts().some((a) => a.id === 'google-gmail:" + kGmail + "' && a.status === 'connected')", true, 30000))
      << toasts(*s) << read_file(browser.path() / "browser.err");
  click(*s, ".rail-item[aria-label=Mail]");
  s->script("window.__halmTest.mailOpenFolder('INBOX')");
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.mail-threads li .subject')].map((x) => x.textContent).join('|')", "Hello from Gmail", 300))
      << s->text("return (document.querySelector('.mail-error') || {}).textContent || ''");
  EXPECT_NE(peers.dovecot_log().find("user=<" + kGmail + ">, method=XOAUTH2"), std::string::npos) << peers.dovecot_log();
  app.keep_screenshot("mail-google-inbox");

  // A Gmail link made without the mail scope: the mail commands ask for a reconnect, and reach no server.
  fakes.configure("identity", json({{"grantScopes", {kEmailScope}}}).dump());
  open_settings(*s, "Connected Accounts");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.oauth-accounts li[data-account=\"google-gmail:" + kGmail + "\"] button')", true));
  click(*s, ".oauth-accounts li[data-account=\"google-gmail:" + kGmail + "\"] button");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.connectionsAccounts().some((a) => a.providerId === 'google-gmail')", false));
  fill(*s, ".oauth-provider[data-provider=google-gmail] input[aria-label=\"Gmail client ID\"]", "halm-test-client");
  click(*s, ".oauth-provider[data-provider=google-gmail] button");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.connectionsAccounts().some((a) => a.id === 'google-gmail:" + kGmail + "')", true, 30000))
      << toasts(*s) << read_file(browser.path() / "browser.err");
  const std::size_t google_logins = count_of(peers.dovecot_log(), "user=<" + kGmail + ">");
  click(*s, ".rail-item[aria-label=Mail]");
  s->script("window.__halmTest.mailOpenFolder('INBOX')");
  // The command fails with the reconnect text; the link turns errored, so the canvas offers the reconnect.
  EXPECT_TRUE(s->wait_for("return window.__halmTest.mailState().error || ''",
                          "reconnect: Gmail connection lacks the IMAP scope (full mail access) — sign out and reconnect Gmail in Settings → Accounts."))
      << s->text("return JSON.stringify([window.__halmTest.connectionsAccounts(), window.__halmTest.mailState()])");
  EXPECT_TRUE(s->wait_for("return /Your Google mail sign-in expired, so no mailbox is usable\\.Reconnect Google in Settings → Accounts & Email\\.Reconnect Gmail/.test("
                          "document.querySelector('.canvas-host, main').textContent)", true))
      << s->text("return document.querySelector('.canvas-host, main').textContent.slice(0, 400)");
  app.keep_screenshot("mail-google-no-scope");
  EXPECT_EQ(count_of(peers.dovecot_log(), "user=<" + kGmail + ">"), google_logins);
  open_settings(*s, "Connected Accounts");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.oauth-accounts li[data-account=\"google-gmail:" + kGmail + "\"] .status-error') || {}).textContent || ''",
                          "✕ Reconnect Gmail — this sign-in has no IMAP access (full mail access was not granted)."));
  s->end();
  EXPECT_EQ(files_holding(app.home().root(), kImapPass), std::vector<std::string>{});
  EXPECT_EQ(files_holding(app.home().root(), kGmailToken), std::vector<std::string>{});
}
