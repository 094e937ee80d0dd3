// Sign-in windows in the real program: a fake site on 127.0.0.1 and a fake
// identity provider on 127.0.0.2 redirect to each other inside the window.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/xkeys.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/wait.h"
#include "support/webdriver.h"

using nlohmann::json;
using halm::testing::Child;
using halm::testing::free_port;
using halm::testing::kInvoke;
using halm::testing::Session;

namespace {

json site_state(int port) {
  auto r = halm::testing::run_tool({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/state"});
  try {
    return json::parse(r.out);
  } catch (...) {
    return json::object();
  }
}

template <class P>
bool wait_until(P done, int tries = 300) {
  return halm::testing::eventually(done, std::chrono::milliseconds(100) * tries, std::chrono::milliseconds(100));
}

bool saw(const json& st, const std::string& what) {
  if (!st.contains("requests")) return false;
  for (const auto& r : st["requests"])
    if (r == what) return true;
  return false;
}

}  // namespace

// The real program with a WebDriver session, and the fake site and identity
// provider it signs in through.
class AuthPopoutEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.x_ok());
    sp = app.start();
    ASSERT_TRUE(sp && sp->ok()) << "no WebDriver session";
    site = free_port();
    idp = free_port();
    server = std::make_unique<Child>(std::vector<std::string>{"python3", std::string(HALM_SOURCE_DIR) +
                                                                             "/tests/e2e/fake_signin_site.py",
                                                              std::to_string(site), std::to_string(idp)},
                                     app.env());
    ASSERT_TRUE(wait_until([&] { return site_state(site).contains("requests"); })) << "the fake site did not start";
    base = "http://127.0.0.1:" + std::to_string(site);
  }

  halm::testing::AppUnderTest app;
  std::unique_ptr<Session> sp;
  int site = 0, idp = 0;
  std::unique_ptr<Child> server;
  std::string base;
};

TEST_F(AuthPopoutEndToEnd, SignInThroughAProviderCompletesOnceAndSharesCookies) {
  Session& s = *sp;

  s.script("window.__auth = []; window.__halmIpc.listen('auth-popout-complete:tab-7', (p) => window.__auth.push(p));");
  // Only web pages open.
  EXPECT_EQ(s.async_script(kInvoke, {"auth_popout_open", {{"tabId", "tab-7"}, {"authUrl", "file:///etc/passwd"},
                                                           {"originDomain", "127.0.0.1"}}}),
            json({{"err", "invalid auth_url: only http and https are allowed"}}));
  EXPECT_EQ(s.async_script(kInvoke, {"auth_popout_open", {{"tabId", "tab-7"}, {"authUrl", base + "/start"},
                                                           {"originDomain", "127.0.0.1"}}}),
            json({{"ok", nullptr}}));

  // The site's page has no bridge; a provider frame inside the site and a step
  // on the site complete nothing.
  ASSERT_TRUE(wait_until([&] { return saw(site_state(site), "site/step2"); })) << site_state(site).dump();
  EXPECT_EQ(site_state(site)["bridge"], "absent/undefined");
  EXPECT_TRUE(saw(site_state(site), "idp/widget"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(s.script("return window.__auth.length"), 0);

  // Off to the provider and back by server redirects: one event, then the window closes.
  halm::testing::run_tool({"curl", "-sS", "--max-time", "10", base + "/release"});
  ASSERT_TRUE(s.wait_for("return window.__auth.length", 1)) << site_state(site).dump();
  EXPECT_EQ(s.script("return JSON.stringify(window.__auth)"), "[null]");
  EXPECT_TRUE(saw(site_state(site), "idp/authorize"));
  EXPECT_TRUE(saw(site_state(site), "site/callback"));

  // Once the window is gone, a new open loads anew, with the cookie the sign-in set.
  ASSERT_TRUE(wait_until([&] {
    s.async_script(kInvoke, {"auth_popout_open", {{"tabId", "tab-7"}, {"authUrl", base + "/check"},
                                                  {"originDomain", "127.0.0.1"}}});
    return saw(site_state(site), "site/check");
  }, 100)) << site_state(site).dump();
  EXPECT_EQ(site_state(site)["check_cookie"], "session=signed-in-42");
  EXPECT_EQ(s.script("return window.__auth.length"), 1);
  EXPECT_EQ(s.async_script(kInvoke, {"auth_popout_close", {{"tabId", "tab-7"}}}), json({{"ok", nullptr}}));
}

TEST_F(AuthPopoutEndToEnd, ProviderPopupsAreBridgelessWebOnlyAndCloseWithTheSignInWindow) {
  Session& s = *sp;
  auto note = [&](const std::string& key) -> std::string {
    const json st = site_state(site);
    return st.contains("notes") && st["notes"].contains(key) ? st["notes"][key].get<std::string>() : "";
  };

  s.script("window.__auth = []; window.__halmIpc.listen('auth-popout-complete:tab-8', (p) => window.__auth.push(p));");
  ASSERT_EQ(s.async_script(kInvoke, {"auth_popout_open", {{"tabId", "tab-8"}, {"authUrl", base + "/popups"},
                                                           {"originDomain", "127.0.0.1"}}}),
            json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return note("popups_page") == "ready"; })) << site_state(site).dump();

  // A popup needs a user gesture: each real key press in the sign-in window opens one.
  const std::string title = "Sign in \u2014 127.0.0.1";
  auto press = [&] { return wait_until([&] { return halm::testing::press_in_window(app.display(), title, "space"); }, 50); };
  ASSERT_TRUE(press()) << "no window titled " << title;
  ASSERT_TRUE(wait_until([&] { return !note("file_popup").empty(); })) << site_state(site).dump();
  EXPECT_EQ(note("file_popup"), "refused");

  ASSERT_TRUE(press());
  ASSERT_TRUE(wait_until([&] { return !note("popup_open").empty() && !note("message").empty(); }))
      << site_state(site).dump();
  EXPECT_EQ(note("open_popup"), "handle");
  EXPECT_EQ(note("popup_open"), "absent/undefined/opener") << "no bridge in the popup, and its opener kept";
  EXPECT_EQ(note("message"), "hello-from-open") << "the opener's handle reaches the popup";

  ASSERT_TRUE(press());
  ASSERT_TRUE(wait_until([&] { return !note("popup_blank").empty(); })) << site_state(site).dump();
  EXPECT_TRUE(note("popup_blank").starts_with("absent/undefined/")) << note("popup_blank");

  // The provider in a popup is no step of the sign-in window's own page.
  EXPECT_EQ(s.script("return window.__auth.length"), 0);

  // Closing the sign-in window takes its popups with it.
  EXPECT_EQ(s.async_script(kInvoke, {"auth_popout_close", {{"tabId", "tab-8"}}}), json({{"ok", nullptr}}));
  auto destroyed = [&](const std::string& label) {
    return halm::testing::read_file(app.host_log()).find("Destroyed label=" + label + "\n") != std::string::npos;
  };
  EXPECT_TRUE(wait_until([&] { return destroyed("authpopout-tab-8"); }));
  EXPECT_TRUE(wait_until([&] { return destroyed("authpopout-tab-8/popup-1") && destroyed("authpopout-tab-8/popup-2"); }))
      << halm::testing::read_file(app.host_log());
}
