// Connections in the real program: the hub sign-in through the system browser
// (a stand-in default handler that follows the sign-in with curl) against the
// identity fake, with the refresh token in a real keyring (and kept for the
// session only while the keyring is locked, until Retry); a Google consent
// that grants the calendar only; and the local daemon's panels against the
// fake daemon. Screenshots of each screen are kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>

#include "support/fake_services.h"
#include "support/files.h"
#include "support/keyring.h"
#include "support/loopback_http_server.h"
#include "support/minisign_signer.h"
#include "support/process.h"
#include "support/program.h"
#include "support/browser_stand_in.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Points the program at test endpoints through a hook on the page. The hook is polled for first,
// because calling it before the page has installed it would raise a script error. Call this after
// wait_workspace and before the first sign-in click; the keyring test calls it again after its
// restart. ASSERT_TRUE needs a function returning void, and on failure it leaves this helper only,
// not the calling test.
void set_endpoints(Session& s, const json& table) {
  ASSERT_TRUE(s.wait_for("return typeof (window.__halmTest || {}).connectionsEndpoints", "function"));
  s.script("window.__halmTest.connectionsEndpoints(arguments[0])", json::array({table}));
}

// Takes the first run of non-space characters after "secret = ", so "secret = abc123" followed by
// a newline gives "abc123". With no match it returns an empty string, which callers read as
// nothing stored yet.
std::string secret_of(const std::string& secret_tool_output) {
  std::smatch m;
  static const std::regex re("secret = (\\S+)");
  return std::regex_search(secret_tool_output, m, re) ? m[1].str() : "";
}

}  // namespace

TEST(ConnectionsEndToEnd, HubSignInKeepsItsTokenInTheKeyringRefreshesAfterARestartAndWaitsOutALockedKeyring) {
  // Declared before the app because the app's environment needs its bus address. Locals are
  // destroyed in reverse order, so the session and the app go before the keyring and the fakes
  // they talk to.
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up on the private bus";
  FakeServices fakes({"--identity", "--identity-email=signed-in@example.test"});
  TempDir scratch("halm-browser");
  AppUnderTest app({{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  ASSERT_TRUE(app.x_ok());
  install_browser_stand_in(app, scratch.path());
  // Kept in a variable because the same table is set again after the restart.
  const json endpoints = {{"hubAuth", fakes.url("identity") + "/auth"},
                          {"hubToken", fakes.url("identity") + "/token"},
                          {"hubClientId", "halm-test-client"}};

  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  set_endpoints(*s, endpoints);
  open_settings(*s, "AI Models");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.hub-sign-in')", true));
  s->script("[...document.querySelectorAll('.hub-sign-in button')].find((b) => b.textContent === 'Sign in (Google)').click()");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('[data-testid=hub-connected]') || {}).textContent || ''",
                          "Connected as signed-in@example.test", 30000))
      << toast(*s) << read_file(scratch.path() / "browser.err");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''", "Signed in to Zanu as signed-in@example.test"));
  app.keep_screenshot("connections-ai-models-signed-in");

  // The refresh token is in the keyring under the hub account, and nowhere in the profile.
  std::string found;
  // Polls up to 50 times with 100 ms pauses, about 5 seconds in all, and leaves early once a
  // secret is found. The connected label does not by itself show that the keyring already holds
  // the token. The assignment inside the condition keeps the last lookup in found for the checks
  // below.
  for (int i = 0; i < 50 && (found = secret_of(keyring.lookup("zanu-cognito"))).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(found.empty()) << keyring.lookup("zanu-cognito");
  // Read from the page's store while the session is still running; the search through the profile
  // after s->end() needs the value.
  const std::string id_token = s->text("return window['__halmStore_halm-ai-settings'].getState().zanuToken");
  ASSERT_FALSE(id_token.empty());

  // The AI Models tab's banner is gone while signed in.
  s->script("[...document.querySelectorAll('.ai-settings [role=tab]')].find((b) => b.textContent === 'AI Models').click()");
  // Waiting for the tab's content comes first: the banner would also be absent from a tab that has
  // not been drawn yet, and the next check would then prove nothing.
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.ai-models')", true));
  EXPECT_FALSE(s->script("return !!document.querySelector('.hub-banner')").get<bool>());
  s->end();
  // The session is ended first, so that anything written on the way out is on disk when the
  // profile is searched. Comparing with an empty list, rather than testing a flag, makes a failure
  // print what files_holding returned.
  EXPECT_EQ(files_holding(app.home().root(), found), std::vector<std::string>{});
  EXPECT_EQ(files_holding(app.home().root(), id_token), std::vector<std::string>{});

  // After a restart the account is still there, and the keeper refreshes it
  // with the refresh token read back from the keyring.
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  set_endpoints(*s, endpoints);
  // WebDriver passes its completion callback as the last argument. Both outcomes go to it, so a
  // rejected promise arrives as a string too; the request log below is what shows that a refresh
  // grant was really sent.
  auto refreshed = s->async_script("const done = arguments[arguments.length - 1]; window.__halmTest.connectionsKeepHubToken().then(done, (e) => done(String(e)))");
  ASSERT_TRUE(refreshed.is_string() && refreshed.get<std::string>().size() > 20) << refreshed;
  bool saw_refresh = false;
  // The path alone is not enough, since /token is also the address given for the sign-in's own
  // exchange. Only the grant type in the body marks a refresh.
  for (const auto& r : fakes.log("identity"))
    if (r["path"] == "/token" && r["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos) saw_refresh = true;
  EXPECT_TRUE(saw_refresh);
  open_settings(*s, "AI Models");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('[data-testid=hub-connected]') || {}).textContent || ''",
                          "Connected as signed-in@example.test"));

  // Signed out and in again with the keyring locked: the sign-in holds for this
  // session only and says so; once the keyring is unlocked, Retry stores it.
  s->script("[...document.querySelectorAll('.hub-sign-in button')].find((b) => b.textContent === 'Sign out').click()");
  // The old label has to disappear first, or the wait after the second sign-in could be satisfied
  // by the first one. Locking only after this also lets the sign-out run with the keyring open.
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=hub-connected]')", false));
  ASSERT_TRUE(keyring.lock());
  s->script("[...document.querySelectorAll('.hub-sign-in button')].find((b) => b.textContent === 'Sign in (Google)').click()");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('[data-testid=hub-connected]') || {}).textContent || ''",
                          "Connected as signed-in@example.test", 30000))
      << toast(*s) << read_file(scratch.path() / "browser.err");
  // Only the start of the message is compared, because the text after the dash is not fixed by
  // this test.
  ASSERT_TRUE(s->wait_for("return ((document.querySelector('.toast-text') || {}).textContent || '').startsWith('Your sign-in is kept for this session only — ')", true))
      << toast(*s);
  app.keep_screenshot("connections-session-only");
  // The unlock must come before the click on the toast's action, as Retry can store the token only
  // in an open keyring.
  ASSERT_TRUE(keyring.unlock());
  s->script("document.querySelector('.toast-action').click()");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''", "Your sign-in is now stored in the system credential store."))
      << toast(*s);
  const std::string stored = secret_of(keyring.lookup("zanu-cognito"));
  EXPECT_FALSE(stored.empty()) << keyring.lookup("zanu-cognito");
  // A value different from the first token shows that the entry was written by the second sign-in
  // and is not left over from the first.
  EXPECT_NE(stored, found);
  s->end();
  // Both tokens are searched for again, because the session-only stretch must not have put either
  // of them in a file.
  EXPECT_EQ(files_holding(app.home().root(), found), std::vector<std::string>{});
  EXPECT_EQ(files_holding(app.home().root(), stored), std::vector<std::string>{});
}

TEST(ConnectionsEndToEnd, AGoogleConsentForTheCalendarOnlyConnectsTheCalendarAndSaysGmailWasNotGranted) {
  FakeServices fakes({"--identity", "--identity-email=me@gmail.example"});
  // The granted list holds the calendar and email scopes but no Gmail scope. It has to be set
  // before the Google button is clicked, since it decides what that consent returns.
  fakes.configure("identity", R"({"grantScopes": ["https://www.googleapis.com/auth/calendar.events", "https://www.googleapis.com/auth/userinfo.email"]})");
  TempDir scratch("halm-browser");
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  install_browser_stand_in(app, scratch.path());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  const std::string id = fakes.url("identity");
  set_endpoints(*s, {{"googleAuth", id + "/oauth2/authorize"},
                     {"googleToken", id + "/oauth2/token"},
                     {"googleUserInfo", id + "/google/userinfo"},
                     {"googleClientId", "halm-test-client"}});
  open_settings(*s, "Accounts & Email");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.google-tile button')", true));
  app.keep_screenshot("connections-accounts-email-before");
  s->script("document.querySelector('.google-tile button').click()");
  // Besides checking the text, this wait holds the test until the connect attempt has reported its
  // outcome, so the accounts can be read once below without polling.
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''",
                          "Couldn't connect Google: Gmail access was not granted — re-run Connect and keep the \"Read, compose, and send\" "
                          "mailbox permission enabled.",
                          30000))
      << toast(*s) << read_file(scratch.path() / "browser.err");
  const json accounts = s->script("return window.__halmTest.connectionsAccounts()");
  // Exactly one account: a Gmail entry beside the calendar would make it two. This is an ASSERT
  // because indexing an empty const array below would be undefined behaviour.
  ASSERT_EQ(accounts.size(), 1u) << accounts;
  EXPECT_EQ(accounts[0]["id"], "google-calendar:me@gmail.example");
  EXPECT_EQ(accounts[0]["status"], "connected");

  open_settings(*s, "Connected Accounts");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.oauth-accounts li') || {}).textContent || ''",
                          "me@gmail.example google-calendar ✓ connected Disconnect"));
  app.keep_screenshot("connections-connected-accounts");
}

TEST(ConnectionsEndToEnd, LocalZanuPanelsDriveTheFakeDaemon) {
  FakeServices fakes({"--daemon"});
  AppUnderTest app({{"ZANU_LOCAL_URL", fakes.url("daemon")}});
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  // Confirms that the address from the environment was taken up before any panel is judged by what
  // the fake daemon answers.
  ASSERT_TRUE(s->wait_for("return window.__halmTest.aiDaemonUrl()", fakes.url("daemon")));

  // The home screen's pill, once its probes have run.
  s->script("document.querySelector('.rail-item[aria-label=Home]').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=status-pill]')", true));
  // The status may show in the data attribute or in the visible text, so both are joined and
  // searched. Any of the three words will do; the test asks only that the probes have settled on
  // something.
  EXPECT_TRUE(s->wait_for("return /NEED|READY|UNCHECKED/.test(document.querySelector('[data-testid=status-pill]').dataset.status + document.querySelector('[data-testid=status-pill]').textContent)", true));
  app.keep_screenshot("connections-home-status-pill");

  open_settings(*s, "AI Models");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.zanu-models')", true, 20000));
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.zanu-models td')].some((td) => td.textContent === '43')", true, 20000));

  // An install runs to done; another is cancelled.
  auto click_install = [&](const std::string& model) {
    s->script("const row = [...document.querySelectorAll('.zanu-models tr')].find((r) => r.firstChild && r.firstChild.textContent === arguments[0]);"
              "[...row.querySelectorAll('button')].find((b) => b.textContent === 'Install').click()",
              json::array({model}));
  };
  click_install("moonshine-base");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.zanu-jobs li')", true));
  // The fallback object makes a list item that is absent for a moment read as undefined instead of
  // raising an error, so polling goes on.
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.zanu-jobs li') || {dataset: {}}).dataset.jobState", "done", 30000));
  // The finished job makes the list reload: the model now reads installed.
  EXPECT_TRUE(s->wait_for("const row = [...document.querySelectorAll('.zanu-models tr')].find((r) => r.firstChild && r.firstChild.textContent === 'moonshine-base');"
                          "return row ? row.children[3].textContent : ''",
                          "installed", 20000));
  // Posted through the program's command instead of an Install button, so the panel has to pick up
  // a job it did not start itself. The script returns nothing, so the call is not awaited; the
  // next wait does the synchronising.
  s->script("window.__halmTest.invoke('zanu_local_admin_post', {token: null, path: '/admin/models/jobs', body: JSON.stringify({backend: 'llm', model: 'hf.co/org/extra'})})");
  // Requires the item to have a button as well, because the next step clicks it to cancel the job.
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.zanu-jobs li')].some((li) => li.textContent.includes('hf.co/org/extra') && li.querySelector('button'))", true, 20000));
  s->script("[...document.querySelectorAll('.zanu-jobs li')].find((li) => li.textContent.includes('hf.co/org/extra')).querySelector('button').click()");
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.zanu-jobs li')].find((li) => li.textContent.includes('hf.co/org/extra')).dataset.jobState", "cancelled"));
  bool cancelled = false;
  // The panel could show "cancelled" without telling the daemon, so the log is searched for the
  // DELETE. rfind with position 0 is a prefix test: "/admin/models/jobs/7" matches, while
  // "/admin/models/jobs", the path used to create a job, does not.
  for (const auto& r : fakes.log("daemon"))
    if (r["method"] == "DELETE" && r["path"].get<std::string>().rfind("/admin/models/jobs/", 0) == 0) cancelled = true;
  EXPECT_TRUE(cancelled);

  // The diagnostics: the backends the daemon reports, and its host figures.
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.zanu-backends td')].map((td) => td.textContent).join('|').includes('whisper|running|3102')", true, 20000));
  EXPECT_TRUE(s->wait_for("return document.querySelector('[aria-label=\"Zanu Local — diagnostics\"]').textContent.includes('3h 7m')", true));
  s->script("document.querySelector('[aria-label=\"Zanu Local — diagnostics\"]').scrollIntoView()");
  app.keep_screenshot("connections-zanu-diagnostics");
  s->script("document.querySelector('[aria-label=\"Local Zanu — offerings\"]').scrollIntoView()");
  app.keep_screenshot("connections-zanu-offerings");

  // Restart here is refused: the daemon at this address is not the app's own.
  s->script("[...document.querySelectorAll('[aria-label=\"Zanu Local — diagnostics\"] button')].find((b) => b.textContent === 'Restart').click()");
  // The address in this message is the app's own default, not the fake daemon's address that this
  // test passed in.
  EXPECT_TRUE(s->wait_for("return /^Watching .* Restart drive the system service at https:\\/\\/localhost:8443/.test((document.querySelector('.toast-text') || {}).textContent || '')", true))
      << toast(*s);
}

// The daemon at the default address is the app's own: the watchdog, and the
// diagnostics panel's Restart, restart it through the control script, and
// Repair runs the signed installer. Here the script is a stub whose restart
// makes the fake daemon's /healthz answer again.
TEST(ConnectionsEndToEnd, TheWatchdogRestartsTheOwnedDaemonAfterThreeFailedChecks) {
  // The daemon starts unhealthy, and in this test only the stub script's restart turns it healthy.
  // An answer from /healthz therefore shows that the restart went through the script.
  FakeServices fakes({"--daemon", "--https", "--daemon-port=8443", "--daemon-healthy=false"});
  // The app treats only the default address as its own daemon, so the fake has to be at exactly
  // this one.
  ASSERT_EQ(fakes.url("daemon"), "https://localhost:8443");
  TempDir zanu("halm-zanu-home");
  std::filesystem::create_directories(zanu.path() / "bin");
  write_file(zanu.path() / "status.json",
             R"({"installed": true, "disabled": false, "service": {"state": "running"}, "hub": {"pid": 4321}})");
  const auto ctl = zanu.path() / "bin" / "zanu-ctl";
  // Every call appends its arguments to ctl.log before anything else, and the checks below read
  // that log. "status" prints the JSON file written above, "restart" tells the fake to become
  // healthy, and other commands are logged and do nothing more.
  write_file(ctl, "#!/bin/sh\n"
                  "echo \"$@\" >> '" + (zanu.path() / "ctl.log").string() + "'\n"
                  "case \"$1\" in\n"
                  "  status) cat '" + (zanu.path() / "status.json").string() + "' ;;\n"
                  "  restart) curl -sk -X POST -H 'Content-Type: application/json' --data '{\"healthy\": true}' "
                  "https://localhost:8443/__fake/config > /dev/null ;;\n"
                  "esac\n");
  ::chmod(ctl.c_str(), 0755);

  // The release channel for Repair: a minisign-signed installer on a loopback
  // host standing in for the release host.
  TempDir keys("halm-zanu-keys");
  MinisignSigner signer(keys.path());
  ASSERT_TRUE(signer.ok());
  // Leaves two traces in ZANU_HOME: a VERSION file, which is overwritten, and installer.log, which
  // is appended to so that repeated runs can be counted.
  const std::string installer = "printf '9.9.9\\n' > \"$ZANU_HOME/VERSION\"\necho ran >> \"$ZANU_HOME/installer.log\"\n";
  write_file(keys.path() / "install.sh", installer);
  // The file must be written before it is signed, and the server below must send the same bytes,
  // because the signature covers the exact content.
  const std::string sig = signer.sign(keys.path() / "install.sh");
  ASSERT_FALSE(sig.empty());
  // The signature's entry comes before the installer's, since "install.sh" is also contained in
  // "install.sh.minisig".
  LoopbackHttpServer release(json{{"responses", json::array({{{"match", "install.sh.minisig"}, {"body", sig}, {"times", -1}},
                                                              {{"match", "install.sh"}, {"body", installer}, {"times", -1}}})}}
                                 .dump(),
                             LoopbackHttpServer::Scheme::Https, "127.0.0.2");
  const std::string pub = signer.public_key_file();
  // Drops the comment line of the public key file and then the trailing line breaks, so
  // "comment\nRWabc\n" becomes "RWabc". If there were no line break, find would give npos, adding
  // 1 would wrap to 0, and the whole text would be kept.
  std::string key_line = pub.substr(pub.find('\n') + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();

  // ZANU_HOME leads the app to the stub script and is where the installer writes. The other three
  // point Repair at the loopback host, at the key that matches the signature and at the
  // certificate authority its HTTPS needs. No daemon address is set, so the default applies.
  AppUnderTest app({{"ZANU_HOME", zanu.path().string()},
                    {"HALM_TEST_ZANU_RELEASE_HOST", "127.0.0.2:" + std::to_string(release.port())},
                    {"HALM_TEST_ZANU_INSTALLER_PUBLIC_KEY", key_line},
                    {"HALM_TEST_ZANU_EXTRA_CA_FILE", release.ca_file()}});
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  ASSERT_TRUE(s->wait_for("return window.__halmTest.aiDaemonUrl()", "https://localhost:8443"));
  // The home screen's probes start the watchdog.
  s->script("document.querySelector('.rail-item[aria-label=Home]').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=status-pill]')", true));
  // The wait is long because several checks must fail before the watchdog acts, and the daemon
  // must then answer again before this toast appears.
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''",
                          "Zanu Local was not answering — restarted, and it is answering again.", 60000))
      << toast(*s) << " / " << s->script("return window.__halmTest.connectionsWatchdog()");
  const std::string calls = read_file(zanu.path() / "ctl.log");
  EXPECT_NE(calls.find("restart"), std::string::npos) << calls;
  // A plain restart has to be enough here; no call in the log may mention force.
  EXPECT_EQ(calls.find("force"), std::string::npos) << calls;
  const json snap = s->script("return window.__halmTest.connectionsWatchdog()");
  // Recovery puts the strike count back to zero, while the episode count keeps the one outage that
  // was handled.
  EXPECT_EQ(snap["strikes"], 0) << snap;
  EXPECT_EQ(snap["episodes"], 1) << snap;

  // The diagnostics panel's Restart drives the same control script, and waits for /healthz.
  open_settings(*s, "AI Models");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[aria-label=\"Zanu Local — diagnostics\"] button')", true, 20000));
  s->script("[...document.querySelectorAll('[aria-label=\"Zanu Local — diagnostics\"] button')].find((b) => b.textContent === 'Restart').click()");
  // The wording differs from the watchdog's toast, so an earlier message still on screen cannot
  // satisfy this wait.
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''",
                          "Zanu Local restarted — it is answering again.", 40000))
      << toast(*s);
  const std::string all = read_file(zanu.path() / "ctl.log");
  std::size_t restarts = 0;
  // Counts occurrences by searching again from one past each hit; "restart", "status", "restart"
  // on three lines gives 2. One is the watchdog's and one the button's, so a third would mean that
  // something restarted the daemon once more.
  for (auto at = all.find("restart"); at != std::string::npos; at = all.find("restart", at + 1)) ++restarts;
  EXPECT_EQ(restarts, 2u) << all;

  // Repair runs the signed installer from the release channel, and the daemon answers.
  s->script("[...document.querySelectorAll('[aria-label=\"Zanu Local — diagnostics\"] button')].find((b) => b.textContent === 'Repair').click()");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''", "Zanu Local installed.", 60000)) << toast(*s);
  // The exact text matters: the installer appends, so a second run would leave "ran" twice.
  EXPECT_EQ(read_file(zanu.path() / "installer.log"), "ran\n");
  EXPECT_EQ(read_file(zanu.path() / "VERSION"), "9.9.9\n");
}
