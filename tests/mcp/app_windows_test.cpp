// MCP-app windows for real: the shell in this process on a private X server,
// two app windows beside the main window, probed through the test-mode
// evaluation hook.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtk/gtk.h>

#include "app/windows.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "mcp/invoke_gate.h"
#include "shell/shell.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/xvfb.h"

using namespace halm;

namespace {

// Runs the main loop until the predicate holds (at most `limit`).
template <class P>
bool pump_until(P done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The page's call, answered while the main loop runs.
halm::testing::Answer open_app(const std::string& args_json) {
  auto pending = halm::testing::send_command(halm::testing::make_call("mcpapp_open_html", args_json));
  EXPECT_TRUE(pump_until([&] { return pending.answered(); })) << args_json;
  return pending.wait(std::chrono::seconds(1));
}

std::string eval(const std::string& label, const std::string& body) {
  auto r = shell::evaluate_for_test(label, body);
  EXPECT_TRUE(r) << label << ": " << body << ": " << (r ? "" : r.error());
  return r ? *r : "<error>";
}

// Waits until the window's script answers `want` (documents load on their own
// time). A script sent while a document is being replaced is lost with it, so
// each try waits briefly and the next one asks again.
bool eval_until(const std::string& label, const std::string& body, const std::string& want) {
  std::string got;
  const bool ok = pump_until([&] {
    auto r = shell::evaluate_for_test(label, body, std::chrono::seconds(3));
    got = r ? *r : r.error();
    return got == want;
  }, std::chrono::seconds(30));
  EXPECT_TRUE(ok) << label << ": " << body << " gave " << got << ", want " << want;
  return ok;
}

class AppWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    ::setenv("HALM_TEST_MODE", "1", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    // This thread owns the main loop, as gtk_main's thread does in the program,
    // so work posted from other threads waits for it instead of running there.
    g_main_context_acquire(nullptr);
    shell::Options o{config::build_app_context(config::embedded_assets()), std::nullopt, false};
    ASSERT_TRUE(shell::init(std::move(o)));
    ASSERT_TRUE(shell::create_main_window());
    ASSERT_TRUE(eval_until("main", "return location.href", "\"halm://localhost/index.html\""));
  }

  halm::testing::Xvfb x_;
  halm::testing::TempDir home_{"mcp-app-windows"};
};

// A permissive document (inline scripts run, 'self' reachable) and a strict one.
const std::string kOpenA =
    R"({"label":"mcpapp-a","csp":"default-src 'self'; script-src 'unsafe-inline'; connect-src 'self' http:","html":"<p id=t>A</p><script>window.ran = 1</script>","title":"App A"})";
const std::string kOpenB =
    R"({"label":"mcpapp-b","csp":"default-src 'none'","html":"<p id=t>B</p><script>window.ran = 1</script>","focus":false})";

}  // namespace

TEST_F(AppWindows, IsolationProbesAllFail) {
  ASSERT_TRUE(open_app(kOpenA).ok);
  ASSERT_TRUE(open_app(kOpenB).ok);
  for (const char* label : {"mcpapp-a", "mcpapp-b"})
    ASSERT_TRUE(eval_until(label, "return document.getElementById('t') ? location.href : ''",
                           std::string("\"mcpapp://localhost/") + label + "\""));

  for (const char* label : {"mcpapp-a", "mcpapp-b"}) {
    SCOPED_TRACE(label);
    // No bridge, no message handler, and the globals cannot be put back.
    EXPECT_EQ(eval(label, "return [typeof (window.webkit && window.webkit.messageHandlers && "
                          "window.webkit.messageHandlers.halm), typeof window.__halmIpc, typeof window.ipc]"),
              R"(["undefined","undefined","undefined"])");
    EXPECT_EQ(eval(label, "try { Object.defineProperty(window, '__halmIpc', { value: { invoke() {} } }); "
                          "return 'defined'; } catch (e) { return 'refused:' + typeof window.__halmIpc; }"),
              "\"refused:undefined\"");
    EXPECT_EQ(eval(label, "window.__halmIpc = { invoke() {} }; window.ipc = 1; "
                          "return [typeof window.__halmIpc, typeof window.ipc]"),
              R"(["undefined","undefined"])");
    EXPECT_EQ(eval(label, "return navigator.userAgent"), "\"Mozilla/5.0 (Halm MCP-App Sandbox)\"");
    // Permission requests are denied.
    EXPECT_EQ(eval(label, "return await Promise.race([Notification.requestPermission(), "
                          "new Promise((r) => setTimeout(() => r('no answer'), 5000))])"),
              "\"denied\"");
    // window.open gives nothing and opens nothing.
    EXPECT_EQ(eval(label, "return window.open('mcpapp://localhost/" + std::string(label) + "/x') === null"), "true");
  }
  EXPECT_EQ(windows::host()->labels(), (std::vector<std::string>{"main", "mcpapp-a", "mcpapp-b"}));

  // The document's own policy: the permissive one runs its inline script, the strict one does not.
  EXPECT_EQ(eval("mcpapp-a", "return typeof window.ran"), "\"number\"");
  EXPECT_EQ(eval("mcpapp-b", "return typeof window.ran"), "\"undefined\"");

  // Storage is shared neither between the apps nor with the main window.
  EXPECT_EQ(eval("mcpapp-a", "localStorage.setItem('k', 'a'); return localStorage.getItem('k')"), "\"a\"");
  EXPECT_EQ(eval("mcpapp-b", "return localStorage.getItem('k')"), "null");
  EXPECT_EQ(eval("main", "return localStorage.getItem('k')"), "null");
  EXPECT_EQ(eval("mcpapp-b", "localStorage.setItem('k', 'b'); return localStorage.getItem('k')"), "\"b\"");
  EXPECT_EQ(eval("mcpapp-a", "return localStorage.getItem('k')"), "\"a\"");

  // Fetching another label, the app's origin or the web fails even where the policy allows it.
  const std::string fetch = R"(
    const probe = async (url) => {
      try {
        const r = await fetch(url);
        return r.ok ? 'fetched ' + r.status : 'refused ' + r.status;
      } catch (e) { return 'failed'; }
    };
    return [await probe('mcpapp://localhost/mcpapp-b'), await probe('mcpapp://localhost/mcpapp-a/again'),
            await probe('halm://localhost/index.html'), await probe('http://127.0.0.1:9/')];)";
  EXPECT_EQ(eval("mcpapp-a", fetch), R"(["refused 404","fetched 200","failed","failed"])");
  // The main window does not get MCP-app documents either (its own policy
  // refuses the scheme; were it allowed, the responder would answer 404).
  const std::string main_fetch = eval("main", R"(try { const r = await fetch('mcpapp://localhost/mcpapp-a');
                                                   return r.ok ? 'fetched' : 'refused ' + r.status; }
                                                 catch (e) { return 'failed'; })");
  EXPECT_TRUE(main_fetch == "\"failed\"" || main_fetch == "\"refused 404\"") << main_fetch;

  // Navigating anywhere but the window's own document is refused.
  for (const char* target : {"mcpapp://localhost/mcpapp-b", "halm://localhost/index.html", "http://127.0.0.1:9/",
                             "about:blank"}) {
    eval("mcpapp-a", std::string("location.href = '") + target + "'; return 1");
    pump_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(eval("mcpapp-a", "return location.href"), "\"mcpapp://localhost/mcpapp-a\"") << target;
  }
  eval("mcpapp-a", "location.href = 'mcpapp://localhost/mcpapp-a/sub?x=1'; return 1");
  EXPECT_TRUE(eval_until("mcpapp-a", "return location.href", "\"mcpapp://localhost/mcpapp-a/sub?x=1\""));

  // A command from an app window never reaches the dispatcher (the gate), and
  // a closed window's document is gone.
  ASSERT_TRUE(windows::host()->close("mcpapp-b"));
  ASSERT_TRUE(pump_until([] { return !windows::host()->exists("mcpapp-b"); }));
  EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-b", "mcpapp-b").status, 404);
  EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-a", "mcpapp-a").status, 200);
}

TEST_F(AppWindows, OpenCommandCases) {
  ASSERT_TRUE(open_app(kOpenA).ok);
  ASSERT_TRUE(eval_until("mcpapp-a", "return document.getElementById('t').textContent", "\"A\""));

  // Reopening an open label keeps the first document (and its policy).
  auto again = open_app(R"({"label":"mcpapp-a","csp":"default-src *","html":"<p id=t>second</p>"})");
  EXPECT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.text, "null");
  EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-a", "mcpapp-a").body, "<p id=t>A</p><script>window.ran = 1</script>");
  EXPECT_EQ(eval("mcpapp-a", "return document.getElementById('t').textContent"), "\"A\"");

  struct Row {
    const char* args;
    const char* error;
  };
  for (const Row& r : std::initializer_list<Row>{
           {R"({"label":"mcpapp-c","csp":"  \t","html":" "})", "mcpapp_open_html: refusing to open an HTML app with an empty CSP"},
           {R"({"label":"mcpapp-c","csp":"default-src 'none'","html":"\n "})", "mcpapp_open_html: refusing to open an HTML app with empty HTML"},
           {R"({"label":"mcpapp-c","csp":"default-src 'none'\r\nX-Evil: 1","html":"<p>x</p>"})", "mcpapp_open_html: refusing a CSP with control characters"},
           {R"({"label":"mcpapp-c","csp":"default-src 'none'\n","html":"<p>x</p>"})", "mcpapp_open_html: refusing a CSP with control characters"},
           {R"({"label":"MCPAPP-c","csp":"x","html":"y"})", "mcpapp_open_html: refusing non-mcpapp window label 'MCPAPP-c'"},
           {R"({"label":"mcpapp-a b","csp":"x","html":"y"})",
            "mcpapp_open_html: window build failed: window label 'mcpapp-a b' is not acceptable: use 1 to 128 ASCII "
            "letters, digits, '-' and '_'"},
           {R"({"label":"mcpapp-\u00e9","csp":"x","html":"y"})",
            "mcpapp_open_html: window build failed: window label 'mcpapp-\u00e9' is not acceptable: use 1 to 128 ASCII "
            "letters, digits, '-' and '_'"},
       }) {
    auto a = open_app(r.args);
    EXPECT_FALSE(a.ok) << r.args;
    EXPECT_EQ(a.text, r.error) << r.args;
  }
  // A label the shell refused leaves no document behind.
  EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-a b", "mcpapp-a b").status, 404);
  EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-c", "mcpapp-c").status, 404);
  const std::string long_label = "mcpapp-" + std::string(122, 'x');  // 129 bytes
  EXPECT_FALSE(open_app(R"({"label":")" + long_label + R"(","csp":"x","html":"y"})").ok);

  // Width alone: the height keeps its default; the bare prefix is a label too.
  ASSERT_TRUE(open_app(R"({"label":"mcpapp-","csp":"default-src 'none'","html":"<p>w</p>","width":1024,"title":""})").ok);
  EXPECT_TRUE(eval_until("mcpapp-", "return [innerWidth, innerHeight]", "[1024,640]"));
  ASSERT_TRUE(open_app(R"({"label":"mcpapp-d","csp":"default-src 'none'","html":"<p>d</p>"})").ok);
  EXPECT_TRUE(eval_until("mcpapp-d", "return [innerWidth, innerHeight]", "[880,640]"));
}

// The page lists and closes app windows by label; any other window is refused.
TEST_F(AppWindows, ListAndCloseOnlyAppWindows) {
  const auto call = [](const std::string& name, const std::string& args) {
    auto pending = halm::testing::send_command(halm::testing::make_call(name, args));
    EXPECT_TRUE(pump_until([&] { return pending.answered(); })) << name;
    return pending.wait(std::chrono::seconds(1));
  };
  ASSERT_TRUE(open_app(kOpenA).ok);
  ASSERT_TRUE(open_app(kOpenB).ok);
  EXPECT_EQ(call("mcpapp_list", "{}").text, R"(["mcpapp-a","mcpapp-b"])");
  for (const char* label : {"main", "popout-x", "MCPAPP-a"}) {
    auto a = call("mcpapp_close", std::string(R"({"label":")") + label + R"("})");
    EXPECT_FALSE(a.ok) << label;
    EXPECT_EQ(a.text, std::string("mcpapp_close: refusing non-mcpapp window label '") + label + "'");
  }
  EXPECT_TRUE(windows::host()->exists("main"));
  auto closed = call("mcpapp_close", R"({"label":"mcpapp-a"})");
  ASSERT_TRUE(closed.ok) << closed.text;
  ASSERT_TRUE(pump_until([] { return !windows::host()->exists("mcpapp-a"); }));
  EXPECT_EQ(call("mcpapp_list", "{}").text, R"(["mcpapp-b"])");
  // Closing a window that is already gone is not an error.
  EXPECT_TRUE(call("mcpapp_close", R"({"label":"mcpapp-a"})").ok);
}

TEST(AppWindowHooks, EvaluationIsRefusedOutsideTestMode) {
  ::unsetenv("HALM_TEST_MODE");
  auto r = shell::evaluate_for_test("main", "return 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "test hooks are off (HALM_TEST_MODE is not 1)");
}
