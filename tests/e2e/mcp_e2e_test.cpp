// MCP in the real program, against SDK-built fake servers: an OAuth server
// added and authorized in Settings → MCP Servers (the sign-in through a
// stand-in browser, the refresh token in a real keyring) whose tools load
// again after a restart without a sign-in; an SSE server with a bearer and
// its 45 s tool; the offline posture skipping a remote server; the app
// gallery from a fake registry, an untrusted HTML app in an isolated window
// and the built-in demo app; and an outside MCP host rendering through the
// loopback bridge. Screenshots of each screen are kept.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <thread>

#include "support/browser_stand_in.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/keyring.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Fills the add form (inputs and selects by data-field) and submits it.
void add_server(Session& s, const json& fields) {
  // The add button is pressed when no form is open yet; a form that is already there is filled as
  // it stands.
  s.script("if (!document.querySelector('[data-mcp-add-form]')) document.querySelector('[data-mcp-add]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-mcp-add-form]')", true));
  for (const auto& [k, v] : fields.items()) {
    // The value goes in through the prototype's own setter, so a value property that a UI
    // framework has put on the element itself is bypassed and the bubbling event that follows
    // counts as a real edit. A select announces itself with "change", an input with "input".
    s.script(R"JS(
      const el = document.querySelector('[data-mcp-add-form] [data-field=' + arguments[0] + ']');
      const proto = el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
      el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
    )JS",
             json::array({k, v}));
  }
  s.script("document.querySelector('[data-mcp-add-submit]').click()");
  // Works out the id under which the new row is expected: characters outside letters, digits, "_"
  // and "-" become "-", then the text is lowercased. "My Jira" turns into "My-Jira" and then
  // "my-jira", the name the later selectors and tool names use.
  const std::string id = fields.contains("id") ? std::regex_replace(fields["id"].get<std::string>(), std::regex("[^A-Za-z0-9_-]"), "-") : "";
  std::string lower = id;
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char can hold for non-ASCII bytes.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A failed ASSERT leaves this helper but not the test that called it; the caller carries on to
  // its own next wait. The toast text is printed because a refused form would otherwise show up
  // just as a missing row.
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-mcp-server=\"" + lower + "\"]')", true)) << toast(s);
}

// An answer without "ok" gives null here. Looping over null runs zero times, so has_tool says
// false and wait_tool keeps polling instead of failing at once.
json tools(Session& s) { return hook(s, "mcpTools")["ok"]; }
// Compares whole names, so a tool in the page's list needs its server prefix
// ("legacy.slow_report"), while the outside host's list is searched for the bare "render_html".
bool has_tool(const json& list, const std::string& name) {
  for (const auto& t : list)
    if (t == name) return true;
  return false;
}
// Polls with 100 ms between tries, so the default 200 tries give about 20 s plus the time of the
// calls themselves. It returns false on timeout and leaves it to the caller to choose between
// ASSERT and EXPECT.
bool wait_tool(Session& s, const std::string& name, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (has_tool(tools(s), name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Takes the run of non-space characters after "secret = " in the keyring's printed entry: a line
// "secret = abc" gives "abc". Output without such a line gives an empty string, which the caller
// has to check.
std::string secret_of(const std::string& secret_tool_output) {
  std::smatch m;
  static const std::regex re("secret = (\\S+)");
  return std::regex_search(secret_tool_output, m, re) ? m[1].str() : "";
}

// Answers are compared as whole objects by the callers, for example {"ok": []} for no open
// windows, so a failed command cannot pass for an empty list.
json invoke(Session& s, const std::string& cmd, json args = json::object()) { return s.async_script(kInvoke, {cmd, args}); }

// The outside host's run: the tools it sees and the answers of its calls.
json external_host(int port, const std::string& token, const json& calls) {
  const std::string web = std::string(HALM_SOURCE_DIR) + "/web";
  const std::string script = std::string(HALM_SOURCE_DIR) + "/tests/e2e/mcp_external_client.mjs";
  // The options travel as one quoted JSON argument. Because stderr is merged into the output, a
  // failing run returns its message under "error"; for the same reason a successful run must print
  // a single JSON document and nothing else, or the parse below throws. The exit status is
  // therefore looked at before parsing.
  int status = 0;
  const json opts = {{"port", port}, {"token", token}, {"calls", calls}};
  const std::string out = run_capture("node " + shell_quote(script) + " " + shell_quote(web) + " " + shell_quote(opts.dump()) + " 2>&1", &status);
  if (status != 0) return {{"error", out}};
  return json::parse(out);
}

}  // namespace

// One long test whose steps depend on their order: the Jira server added first is the one that
// must survive offline mode and the restart, and the window lists are compared exactly, so a
// window left open by one step would break a later one.
TEST(McpEndToEnd, ServersAppsAndTheRenderBridge) {
  // The keyring comes up before the program, which receives its bus address through the
  // environment. Being declared first, it is also destroyed last, after the program that uses it.
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up on the private bus";
  // The numbers in {base:3} and {base:5} are positions in the server list passed to FakeServices
  // below. Cards are looked up by the id inside _meta, so "acme/html-board" appears as
  // "htmlboard". The last entry has no version and must not reach the gallery.
  const json registry = json::array({
      {{"server",
        {{"name", "acme/html-board"},
         {"title", "HTML Board"},
         {"description", "A board drawn in HTML"},
         {"version", "1.0.0"},
         {"remotes", json::array({{{"type", "streamable-http"}, {"url", "{base:3}/mcp"}}})},
         {"_meta", {{"app.halm.mcp-apps", {{"id", "htmlboard"}, {"uiKind", "html"}}}}}}}},
      {{"server",
        {{"name", "acme/native-tracker"},
         {"title", "Native Tracker"},
         {"description", "An issue tracker drawn by Halm"},
         {"version", "2.0.0"},
         {"remotes", json::array({{{"type", "streamable-http"}, {"url", "{base:5}/mcp"}}})},
         {"_meta", {{"app.halm.mcp-apps", {{"id", "tracker"}, {"uiKind", "native"}}}}}}}},
      {{"server", {{"name", "acme/no-version"}, {"description", "rejected"}}}},
  });
  // Order matters: u[0] is the OAuth server, u[1] the SSE one, u[2] the remote one, u[3] the HTML
  // app, u[4] the registry and u[5] the native app. Inserting a server in the middle shifts each
  // u[n] after it and the {base:n} marks in the registry.
  FakeServices mcp({json::array({{{"oauth", true}},
                                 {{"bearer", "sse-secret-9876"}, {"slowMs", 45000}, {"progressEveryMs", 5000}},
                                 {{"remote", true}},
                                 {{"ui", "html"}, {"toolNames", json::array({"delete_board"})}},
                                 {{"registry", registry}},
                                 {{"ui", "native"}}})
                        .dump()},
                   "mcpMain.ts");
  const json& u = mcp.urls();
  // Picked before the start because the program gets it in its environment; the settings page must
  // later show this same number in its "Listening on" line.
  const int bridge_port = free_port();
  TempDir scratch("halm-browser");
  AppUnderTest app({{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}, {"HALM_TEST_MCP_PORT", std::to_string(bridge_port)}});
  ASSERT_TRUE(app.x_ok());
  // Has to be in place before the sign-in is started, since the authorization step has no person
  // to complete it.
  install_browser_stand_in(app, scratch.path());

  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  open_settings(*s, "MCP Servers");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-settings-mcp]')", true));
  // Either wording of the headline is accepted. The second wait runs after the first has timed
  // out, so a page with the other wording passes more slowly.
  EXPECT_TRUE(s->wait_for("return document.querySelector('[data-mcp-status] .mcp-headline').textContent",
                          "No MCP servers configured, no apps installed, and Halm is not exposed as one.") ||
              s->wait_for("return document.querySelector('[data-mcp-status] .mcp-headline').textContent.startsWith('0 MCP server(s) configured.')", true));

  // ---- an OAuth server: added, authorized in the browser, its tools loaded
  add_server(*s, {{"id", "My Jira"}, {"label", "Jira"}, {"url", u[0]["url"]}});
  s->script("document.querySelector('[data-mcp-server=my-jira] .mcp-row-head').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcp-authorize]')", true));
  s->script("document.querySelector('[data-mcp-authorize]').click()");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''", "Authorized \"Jira\" — 5 tools discovered", 300))
      << toast(*s) << read_file(scratch.path() / "browser.err");
  EXPECT_TRUE(wait_tool(*s, "my-jira.search_issues"));
  EXPECT_TRUE(s->wait_for("return document.querySelector('[data-mcp-server=my-jira] [data-mcp-badge]').textContent", "Authorized · 5 tools"));
  app.keep_screenshot("mcp-servers-authorized");

  // ---- an SSE server with a bearer: its tools load, and the 45 s tool completes
  add_server(*s, {{"id", "legacy"}, {"label", "Legacy SSE"}, {"transport", "sse"}, {"url", u[1]["sseUrl"]}, {"auth", "bearer"}, {"token", "sse-secret-9876"}});
  ASSERT_TRUE(wait_tool(*s, "legacy.slow_report")) << tools(*s);
  // Longer than a driver script may wait: the call runs in the page and is polled.
  s->script("window.__mcpSlow = null; window.__halmTest.mcpCall('legacy', 'slow_report', {}).then((t) => (window.__mcpSlow = t), (e) => (window.__mcpSlow = 'failed: ' + e))");
  // The limit is three times the 300 used by other long waits, because the fake tool is set to
  // take 45000 ms.
  EXPECT_TRUE(s->wait_for("return window.__mcpSlow", "report ready", 900)) << s->text("return String(window.__mcpSlow)");

  // ---- offline: the server on 127.0.0.2 is skipped, the loopback ones load
  add_server(*s, {{"id", "remote"}, {"label", "Remote box"}, {"url", u[2]["url"]}, {"auth", "none"}});
  // Seeing the remote tool first gives its later absence a meaning: it was loaded and then
  // dropped.
  ASSERT_TRUE(wait_tool(*s, "remote.search_issues"));
  s->script("window['__halmStore_halm-network-mode'].setState({ mode: 'offline' })");
  // Both halves are tested in one expression. Without the my-jira half, a tool list that had been
  // emptied altogether would pass as well.
  EXPECT_TRUE(s->wait_for("return !window.__halmTest.mcpTools().includes('remote.search_issues') && window.__halmTest.mcpTools().includes('my-jira.search_issues')", true))
      << tools(*s);
  // The texts of all matching items are joined before comparing, so a second item with text for
  // the same server would make the comparison fail.
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-mcp-use=remote]')].map((li) => li.textContent).join('')",
                          "Remote box tool server — Paused by Offline mode — Halm is not reaching it right now."));
  app.keep_screenshot("mcp-servers-offline");
  s->script("window['__halmStore_halm-network-mode'].setState({ mode: 'online' })");

  // ---- apps: the gallery from the fake registry; an untrusted HTML app; the demo app
  const json endpoint = hook(*s, "mcpAddEndpoint", {"Fake registry", u[4]["base"].get<std::string>() + "/v0/servers", "public"});
  ASSERT_TRUE(endpoint.contains("ok")) << endpoint;
  ASSERT_TRUE(hook(*s, "mcpOpenGallery").contains("ok"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-card=htmlboard]')", true, 300)) << toast(*s);
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-card=halmdemo]')", true));
  // Read once, without waiting. That works because the htmlboard card from the same registry has
  // already appeared, so the gallery is not merely still empty.
  EXPECT_FALSE(s->script("return !!document.querySelector('[data-mcpapp-card=acme-no-version]')").get<bool>());
  app.keep_screenshot("mcp-apps-gallery");
  // The search box asks the registry; the picker browses one registry; an empty search is the list again.
  s->send_keys(s->find("[data-mcpapp-search]"), "zzz-nothing");
  // The message and the missing card are required together, so a message shown above a stale list
  // does not count.
  ASSERT_TRUE(s->wait_for("return document.querySelector('[data-mcpapp-gallery]').textContent.includes('No apps match “zzz-nothing”.') && !document.querySelector('[data-mcpapp-card=htmlboard]')", true, 300));
  // The option is found by its visible name because its value is an id the test does not know. The
  // value is then set through the prototype and announced with "change", as in add_server.
  s->script(
      "const el = document.querySelector('[data-mcpapp-endpoint]');"
      "const id = [...el.options].find((o) => o.textContent === 'Fake registry').value;"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, id);"
      "el.dispatchEvent(new Event('change', {bubbles: true}));");
  // Nothing in the test clears the search box, so its empty value shows that choosing a registry
  // resets the search.
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-card=htmlboard]') && document.querySelector('[data-mcpapp-search]').value === ''", true, 300));
  s->script("document.querySelector('[data-mcpapp-card=htmlboard] [data-mcpapp-install]').click()");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''",
                          "Installed \"HTML Board\" (untrusted). Turn on \"Allow untrusted apps\", then press Open."));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-card=htmlboard] [data-mcpapp-open]')", true));
  s->script("document.querySelector('[data-mcpapp-card=htmlboard] [data-mcpapp-open]').click()");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''",
                          "\"HTML Board\" is untrusted (no verified content hash). Turn on \"Allow untrusted apps\" in MCP settings to run it."));
  // The refusal is checked on the program's side too: besides the toast, no app window may exist.
  EXPECT_EQ(invoke(*s, "mcpapp_list"), json({{"ok", json::array()}}));
  // The permission is switched on in the store, and then the very same Open button is pressed, so
  // the permission is what differs between the refused and the accepted attempt.
  s->script("window['__halmStore_halm:mcp-apps-allow-untrusted-v1'].setState({ allow: true })");
  s->script("document.querySelector('[data-mcpapp-card=htmlboard] [data-mcpapp-open]').click()");
  // The window list comes from a program command rather than from the page, so it is polled here,
  // up to 200 times with 100 ms between. The whole answer is compared, so an extra window would
  // fail it too.
  bool app_window = false;
  for (int i = 0; i < 200 && !app_window; ++i) {
    app_window = invoke(*s, "mcpapp_list") == json({{"ok", json::array({"mcpapp-htmlboard"})}});
    if (!app_window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(app_window) << invoke(*s, "mcpapp_list") << toast(*s);
  app.keep_screenshot("mcp-apps-html-window");
  // The window must be gone before the bridge part, where the list is expected to hold just
  // "mcpapp-_view-1".
  EXPECT_TRUE(invoke(*s, "mcpapp_close", {{"label", "mcpapp-htmlboard"}}).contains("ok"));

  // A native app's tool with "delete" in its id asks every time, even once granted.
  s->script("document.querySelector('[data-mcpapp-card=tracker] [data-mcpapp-install]').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-card=tracker] [data-mcpapp-open]')", true));
  s->script("document.querySelector('[data-mcpapp-card=tracker] [data-mcpapp-open]').click()");
  // The attribute value is quoted because it contains a colon, which an unquoted CSS value may
  // not.
  const std::string del = "[data-mcpapp-instance=tracker] [data-mcpapp-action=\"tool:delete_issue\"]";
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('" + del + "')", true, 300)) << toast(*s);
  // Round 0 grants the tool and round 1 must meet the question again. The ids differ, ISSUE-0 and
  // then ISSUE-1, so a result left over from the first round cannot satisfy the second.
  for (int round = 0; round < 2; ++round) {
    s->script("document.querySelector('" + del + "').click()");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-instance=tracker] [data-mcpapp-ask]')", true)) << round;
    if (round == 1) {
      EXPECT_EQ(s->text("return document.querySelector('[data-mcpapp-instance=tracker] [data-mcpapp-ask] p').textContent"),
                "Allow \"Native Tracker\" to run \"delete_issue\"? This action may be destructive or handle secrets.");
      app.keep_screenshot("mcp-apps-native-confirm");
    }
    s->script("document.querySelector('[data-mcpapp-instance=tracker] [data-mcpapp-allow]').click()");
    // The tool takes an id: a form asks for it, and Run waits until it is filled.
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-form=delete_issue]')", true, 300));
    EXPECT_TRUE(s->script("return document.querySelector('[data-mcpapp-form=delete_issue] [data-mcpapp-run]').disabled").get<bool>());
    s->script(R"JS(
      const el = document.querySelector('[data-mcpapp-form=delete_issue] [data-field=id]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, 'ISSUE-' + arguments[0]);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    )JS",
              json::array({round}));
    s->script("document.querySelector('[data-mcpapp-form=delete_issue] [data-mcpapp-run]').click()");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-instance=tracker] [data-mcpapp-action=\"catalog:back\"]')", true, 300));
    EXPECT_TRUE(s->wait_for("return document.querySelector('[data-mcpapp-instance=tracker]').textContent.includes('deleted ISSUE-' + " + std::to_string(round) + ")", true));
    // Going back to the catalogue brings the delete button back, which the next round needs for
    // its first click.
    s->script("document.querySelector('[data-mcpapp-instance=tracker] [data-mcpapp-action=\"catalog:back\"]').click()");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('" + del + "')", true));
  }
  s->script("document.querySelector('[data-mcpapp-instance=tracker] .mcpapp-instance-head button').click()");

  s->script("document.querySelector('[data-mcpapp-card=halmdemo] [data-mcpapp-open]').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-mcpapp-instance=halmdemo] [data-mcpapp-action=\"tool:ping\"]')", true));
  // The count in the label is awaited before the next click, so the two presses are seen one at a
  // time: "(1)", then "(2)".
  for (int n = 1; n <= 2; ++n) {
    s->script("document.querySelector('[data-mcpapp-instance=halmdemo] [data-mcpapp-action=\"tool:ping\"]').click()");
    EXPECT_TRUE(s->wait_for("return document.querySelector('[data-mcpapp-instance=halmdemo] [data-mcpapp-action=\"tool:ping\"]').textContent",
                            "Ping the host again (" + std::to_string(n) + ")"));
  }
  EXPECT_TRUE(s->wait_for("return document.querySelector('[data-mcpapp-instance=halmdemo]').textContent.includes('✓ 2 — routed through the capability gate')", true));
  s->script("document.querySelector('[data-mcpapp-instance=halmdemo]').scrollIntoView()");
  app.keep_screenshot("mcp-apps-native-demo");
  s->script("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");

  // ---- the program as an MCP server: an outside host renders into isolated windows
  open_settings(*s, "Memory");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-ext-mcp-render-switch]')", true));
  s->script("document.querySelector('[data-ext-mcp-render-switch]').click()");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('[data-ext-mcp-listening]') || {}).textContent || ''",
                          "Listening on http://127.0.0.1:" + std::to_string(bridge_port) + "/mcp (JSON-RPC, bearer auth).", 300));
  app.keep_screenshot("mcp-external-settings");
  // The token is fetched from the running program, and the outside host presents it as its bearer.
  const std::string token = invoke(*s, "mcp_bridge_token")["ok"].get<std::string>();
  const json run = external_host(bridge_port, token,
                                 {{{"name", "render_html"}, {"arguments", {{"title", "Numbers"}, {"html", "<h1 id=n>42</h1><p>rendered by an outside host</p>"}}}},
                                  {{"name", "morphview_show_data"}, {"arguments", {{"title", "Rows"}, {"render", "table"}, {"rows", json::array({{{"a", 1}}, {{"a", 2}}})}}}}});
  ASSERT_FALSE(run.contains("error")) << run;
  EXPECT_TRUE(has_tool(run["tools"], "render_html")) << run;
  // The size is asserted before the results are indexed; they are read in the order of the calls,
  // HTML first and table second.
  ASSERT_EQ(run["results"].size(), 2u) << run;
  EXPECT_FALSE(run["results"][0]["isError"].get<bool>()) << run;
  // The tool's text is itself a JSON document, so it is parsed a second time to reach viewId.
  EXPECT_EQ(json::parse(run["results"][0]["text"].get<std::string>())["viewId"], "mcpapp-_view-1");
  EXPECT_EQ(invoke(*s, "mcpapp_list"), json({{"ok", json::array({"mcpapp-_view-1"})}}));
  const json pops = invoke(*s, "list_popouts")["ok"];
  ASSERT_EQ(pops.size(), 1u) << pops;  // the data view, not the HTML
  // rfind with position 0 can match only at the very start, which makes this a "starts with" test;
  // the rest of the label is left open.
  EXPECT_EQ(pops[0].get<std::string>().rfind("popout-mcpview", 0), 0u) << pops;
  app.keep_screenshot("mcp-render-view");

  // The second press turns the bridge off, and the pause gives it time to stop listening. The same
  // port and token worked above, so an error from the outside host now is the expected outcome.
  s->script("document.querySelector('[data-ext-mcp-render-switch]').click()");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const json off = external_host(bridge_port, token, json::array());
  EXPECT_TRUE(off.contains("error")) << "the bridge still answers after the switch went off: " << off;

  // ---- a restart: the OAuth server's tools load again without a sign-in, and no profile file holds a token
  const std::string refresh = secret_of(keyring.lookup("mcp:my-jira"));
  ASSERT_FALSE(refresh.empty()) << keyring.lookup("mcp:my-jira");
  s->end();
  // The same AppUnderTest is started again, so the program finds the profile and keyring of its
  // first run.
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  // No authorize button is pressed after the restart, so the tools can appear only if the stored
  // sign-in is used. The limit is raised to 300 tries, about 30 s.
  EXPECT_TRUE(wait_tool(*s, "my-jira.search_issues", 300)) << tools(*s);
  EXPECT_EQ(hook(*s, "mcpCall", {"my-jira", "search_issues", {{"query", "login"}}}), json({{"ok", "3 issues match \"login\""}}));
  // The session ends before the search, so the files are examined as the program left them.
  s->end();
  const json issued = json::parse(run_capture("curl -sS " + shell_quote(u[0]["base"].get<std::string>() + "/__fake/issued")));
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(issued["access"].empty());
  for (const auto& t : issued["access"]) EXPECT_EQ(files_holding(app.home().root(), t.get<std::string>()), std::vector<std::string>{}) << t;
  EXPECT_EQ(files_holding(app.home().root(), refresh), std::vector<std::string>{});
  // This is the bearer typed into the add form for the legacy server; it must match the value
  // given to the fake server above, or the search looks for a token that was never used.
  EXPECT_EQ(files_holding(app.home().root(), "sse-secret-9876"), std::vector<std::string>{});
}
