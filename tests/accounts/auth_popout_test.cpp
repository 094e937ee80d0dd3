// Sign-in windows against a fake window host: labels, origin matching, the
// state table, one completion per window, the delayed close and Destroyed.
#include <gtest/gtest.h>

#include <mutex>

#include "accounts/auth_popout.h"

using namespace halm;
using namespace halm::accounts::auth_popout;

namespace {

// Stands in for the shell. build_window keeps each whole WindowBuild under its label, callbacks
// included, so a test can later fire them through navigate and destroy, while focus and close
// leave a record of the label they were given. Nothing here is asynchronous: a callback has run to
// its end when the call returns.
class FakeHost final : public windows::WindowHost {
 public:
  std::map<std::string, windows::WindowBuild> open;
  std::vector<std::string> focused, closed;
  // When set, build_window fails with this text before it stores anything, so no window exists
  // afterwards.
  std::optional<std::string> refuse_build;

  std::vector<std::string> labels() override { return {}; }
  bool exists(const std::string& l) override { return open.contains(l); }
  std::expected<bool, std::string> is_visible(const std::string&) override { return true; }
  std::expected<std::string, std::string> native_handle(const std::string&) override { return ""; }
  std::expected<std::optional<windows::Monitor>, std::string> current_monitor(const std::string&) override {
    return std::nullopt;
  }
  std::vector<windows::Monitor> monitors() override { return {}; }
  std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
  void set_size(const std::string&, double, double) override {}
  void set_position(const std::string&, windows::Point) override {}
  void show(const std::string&) override {}
  std::expected<void, std::string> focus(const std::string& l) override {
    focused.push_back(l);
    return std::unexpected(std::string("focus refused"));  // failures are ignored
  }
  std::expected<bool, std::string> has_focus(const std::string&) override { return false; }
  // Records the request and leaves the window in `open`. As with a real shell, closing and being
  // destroyed are separate steps, and a test calls destroy for the second one.
  std::expected<void, std::string> close(const std::string& l) override {
    closed.push_back(l);
    return {};
  }
  std::expected<void, std::string> build_window(windows::WindowBuild b) override {
    if (refuse_build) return std::unexpected(*refuse_build);
    // std::move is only a cast here: the label is read as the map key before the assignment moves
    // the contents of b away.
    open[b.label] = std::move(b);
    return {};
  }
  // Runs the work inline, so tests need no event loop and can check results right after the call.
  bool post_to_main(std::function<void()> fn) override {
    fn();
    return true;
  }
  // The shell's side of a window going away.
  void destroy(const std::string& l) {
    // The build is moved out before the erase so that its on_destroyed callback outlives the map
    // entry. By the time the callback runs, exists() already answers false for this label. An
    // unknown label makes at() throw.
    auto b = std::move(open.at(l));
    open.erase(l);
    if (b.on_destroyed) b.on_destroyed(l);
  }
  // Fires the page callback first and the navigation callback second, and returns the verdict of
  // the second. The false marks an ordinary navigation; a new-window request passes true, as the
  // state table test does directly.
  bool navigate(const std::string& l, const std::string& url) {
    auto& b = open.at(l);
    b.page_navigation(url);
    return b.navigation({url, false});
  }
};

struct Fixture {
  FakeHost host;
  std::vector<std::string> events;
  // Delayed work is stored with its delay and not run. A test calls `.second()` itself, so the
  // 1200 ms close is checked without waiting.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
  // Declared last because it takes host by reference and its callbacks write to events and later.
  // Members are built in order and destroyed in reverse, so those three outlive it.
  Popouts p{host, [this](std::string_view n, std::string_view payload) { events.push_back(std::string(n) + "=" + std::string(payload)); },
            [this](std::chrono::milliseconds d, std::function<void()> fn) { later.emplace_back(d, std::move(fn)); }};
};

}  // namespace

TEST(AuthPopout, LabelRule) {
  EXPECT_EQ(popout_label("tab-1_A"), "authpopout-tab-1_A");
  // Characters outside the allowed set become "_", so different tab ids can share one label and
  // therefore one window.
  EXPECT_EQ(popout_label("a.b"), popout_label("a/b"));
  // One "_" stands for a whole code point, not a byte: this letter takes two bytes in UTF-8 and
  // the emoji below takes four, yet each gives a single "_".
  EXPECT_EQ(popout_label("\u00e9"), "authpopout-_");
  EXPECT_EQ(popout_label("\U0001F600x"), "authpopout-_x");
  EXPECT_EQ(popout_label(""), "authpopout-");
}

TEST(AuthPopout, OriginMatching) {
  EXPECT_TRUE(host_on_origin("example.com", "example.com"));
  EXPECT_TRUE(host_on_origin("www.example.com", "example.com"));
  // A plain suffix test would accept this host. A subdomain counts only when a dot stands right
  // before the origin.
  EXPECT_FALSE(host_on_origin("badexample.com", "example.com"));
  EXPECT_FALSE(host_on_origin("example.com.evil.org", "example.com"));
  // The comparison is case-sensitive and does not lower the origin, which is what
  // UpperCaseOriginNeverCompletes builds on.
  EXPECT_FALSE(host_on_origin("example.com", "Example.com"));
  EXPECT_FALSE(host_on_origin("com", "example.com"));
}

TEST(AuthPopout, OpenBuildsABridgelessSignInWindow) {
  Fixture f;
  ASSERT_TRUE(f.p.open("t1", "https://app.example.com/start?x=1", "example.com"));
  const auto& b = f.host.open.at("authpopout-t1");
  EXPECT_EQ(b.url, "https://app.example.com/start?x=1");
  EXPECT_EQ(b.title, "Sign in \u2014 example.com");
  EXPECT_EQ(b.kind, windows::WindowKind::Plain);
  EXPECT_EQ(b.width, 500);
  EXPECT_EQ(b.height, 700);
  EXPECT_EQ(b.min_size, (std::pair<double, double>(400, 500)));
  EXPECT_TRUE(b.popups);
  EXPECT_TRUE(b.init_scripts.empty());
  EXPECT_TRUE(b.visible && b.focus && b.centred);
  auto e = f.p.entry("authpopout-t1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tab_id, "t1");
  EXPECT_FALSE(e->left_origin);

  // A second open of the same tab (or one that cleans to the same label) only focuses.
  ASSERT_TRUE(f.p.open("t1", "not a url", "other.org"));
  // The second call succeeds although its address is no URL, so an existing window is found before
  // the address is examined. The fake's focus also reports an error, which does not reach the
  // caller.
  EXPECT_EQ(f.host.focused, std::vector<std::string>{"authpopout-t1"});
  EXPECT_EQ(f.p.entry("authpopout-t1")->origin_domain, "example.com");
}

TEST(AuthPopout, RefusedAddressesChangeNothing) {
  Fixture f;
  // These all have a scheme, so they get the fixed text; "FILE:" shows that its case does not
  // matter. "/relative" has none and fails earlier, in parsing, where the test pins just the
  // prefix of the text.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "FILE:///x",
                          "halm://localhost/index.html"}) {
    auto r = f.p.open("t", url, "example.com");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "invalid auth_url: only http and https are allowed") << url;
  }
  auto rel = f.p.open("t", "/relative", "example.com");
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().starts_with("invalid auth_url: ")) << rel.error();
  // A refused address leaves neither an entry nor a window, so the checks come before anything is
  // recorded.
  EXPECT_FALSE(f.p.entry("authpopout-t"));
  EXPECT_TRUE(f.host.open.empty());

  f.host.refuse_build = "no display";
  auto r = f.p.open("t", "https://example.com/", "example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "auth popout window failed: no display");
  EXPECT_TRUE(f.p.entry("authpopout-t")) << "the entry stays until a later open replaces it";
}

TEST(AuthPopout, StateTableCompletesOnceAndClosesLater) {
  Fixture f;
  ASSERT_TRUE(f.p.open("tab.1", "https://example.com/login", "example.com"));
  // The "." of the tab id is cleaned to "_" in the label, while the completion event below still
  // carries the id as given, "tab.1".
  const std::string l = "authpopout-tab_1";
  // First load on the origin, a page without a host, a new-window request: nothing.
  for (const char* u : {"https://example.com/login", "about:blank", "data:text/html,x"}) EXPECT_TRUE(f.host.navigate(l, u));
  // A new-window request for a foreign host must not count as leaving the origin. If it did, the
  // next ordinary load on the origin would complete the sign-in too early.
  EXPECT_TRUE(f.host.open.at(l).navigation({"https://idp.test/authorize", true})) << "popups are the shell's to check";
  EXPECT_FALSE(f.p.entry(l)->left_origin);
  // Off the origin, then back (a subdomain counts): one event, one delayed close.
  EXPECT_TRUE(f.host.navigate(l, "https://idp.test/authorize?client=1"));
  EXPECT_TRUE(f.p.entry(l)->left_origin);
  EXPECT_TRUE(f.events.empty());
  EXPECT_TRUE(f.host.navigate(l, "https://www.example.com/cb?code=1"));
  // The payload is null: the event tells that the tab's sign-in came back and passes on nothing
  // from the return address.
  EXPECT_EQ(f.events, std::vector<std::string>{"auth-popout-complete:tab.1=null"});
  EXPECT_TRUE(f.p.completed(l));
  ASSERT_EQ(f.later.size(), 1u);
  EXPECT_EQ(f.later[0].first, std::chrono::milliseconds(1200));
  // Another round trip sends nothing more.
  EXPECT_TRUE(f.host.navigate(l, "https://idp.test/again"));
  EXPECT_TRUE(f.host.navigate(l, "https://example.com/home"));
  EXPECT_EQ(f.events.size(), 1u);
  // left_origin stays set after completion, so it cannot be what prevents a second event; the
  // completed mark does that.
  EXPECT_TRUE(f.p.entry(l)->left_origin);
  // The delayed close closes the window; Destroyed clears both registries.
  f.later[0].second();
  EXPECT_EQ(f.host.closed, std::vector<std::string>{l});
  f.host.destroy(l);
  EXPECT_FALSE(f.p.entry(l));
  EXPECT_FALSE(f.p.completed(l));
  // A fresh open starts the cycle anew.
  ASSERT_TRUE(f.p.open("tab.1", "https://example.com/login", "example.com"));
  EXPECT_FALSE(f.p.entry(l)->left_origin);
  EXPECT_FALSE(f.p.completed(l));
}

// The page's host is "example.com" and the origin "Example.com", so no load matches: the first one
// already counts as off the origin, and the return is not recognised. The empty tab id also shows
// that a bare label prefix works as a label.
TEST(AuthPopout, UpperCaseOriginNeverCompletes) {
  Fixture f;
  ASSERT_TRUE(f.p.open("", "https://example.com/", "Example.com"));
  const std::string l = "authpopout-";
  EXPECT_TRUE(f.host.navigate(l, "https://example.com/"));
  EXPECT_TRUE(f.host.navigate(l, "https://idp.test/"));
  EXPECT_TRUE(f.host.navigate(l, "https://example.com/"));
  EXPECT_TRUE(f.events.empty());
  // An explicit close takes the tab id, not the label, and needs no completed sign-in.
  f.p.close("");
  EXPECT_EQ(f.host.closed, std::vector<std::string>{l});
}

TEST(AuthPopout, ClosingEarlyAndClosingTwice) {
  Fixture f;
  ASSERT_TRUE(f.p.open("t", "https://example.com/", "example.com"));
  const std::string l = "authpopout-t";
  EXPECT_TRUE(f.host.navigate(l, "https://idp.test/"));
  // The user closes the window before the return: no event, both registries forget it.
  f.host.destroy(l);
  EXPECT_TRUE(f.events.empty());
  EXPECT_FALSE(f.p.entry(l));
  // Closing a tab with no window changes nothing.
  f.p.close("t");
  // The fake would have recorded a close for any label, so the empty list shows that close looks
  // for the window first.
  EXPECT_TRUE(f.host.closed.empty());

  // Closed by the user during the delay: the delayed close finds nothing.
  ASSERT_TRUE(f.p.open("t", "https://example.com/", "example.com"));
  EXPECT_TRUE(f.host.navigate(l, "https://idp.test/"));
  EXPECT_TRUE(f.host.navigate(l, "https://example.com/done"));
  f.host.destroy(l);
  // Destroying the window does not withdraw the delayed work. It still runs and has to look for
  // the window at that moment, which is why nothing is closed below.
  ASSERT_EQ(f.later.size(), 1u);
  f.later[0].second();
  EXPECT_TRUE(f.host.closed.empty());
  EXPECT_EQ(f.events, std::vector<std::string>{"auth-popout-complete:t=null"});
}
