/*
 * Checks that command calls are let through or refused by the label of the calling window, and
 * that app windows are served the document registered for them. A test builds a call with
 * make_call, hands it to the gate, and then looks at which half of the shared Answer the reply
 * callbacks filled. The scheme test works on one registry shared by the process, so its steps
 * depend on their order: register, serve, replace, forget.
 */
#include <gtest/gtest.h>

#include "app/command.h"
#include "mcp/invoke_gate.h"

using namespace halm;

namespace {

// Both members stay empty when nobody has replied, which the last gate test relies on.
struct Answer {
  std::optional<std::string> ok, err;
};

// The callbacks hold the Answer by shared_ptr, so it lives as long as the reply does, even if that
// outlasts the test's own pointer.
cmd::CommandCall make_call(const std::string& name, const std::string& label, std::shared_ptr<Answer> a) {
  auto reply = std::make_shared<cmd::CommandReply>([a](std::string j) { a->ok = std::move(j); },
                                                   [a](std::string e) { a->err = std::move(e); });
  return cmd::CommandCall{name, wire::Value(wire::Object{}), reply, cmd::CallingWindow{label, "halm://localhost"}};
}

}  // namespace

TEST(InvokeGate, RefusesEveryCallFromMcpAppWindows) {
  for (const char* name : {"list_popouts", "no_such_command_here"}) {
    auto a = std::make_shared<Answer>();
    // True means the gate has dealt with the call. A known and an unknown command get the same
    // refusal, so a window cannot learn from it which commands exist.
    EXPECT_TRUE(mcp::apps::invoke_gate(make_call(name, "mcpapp-", a)));
    ASSERT_TRUE(a->err);
    EXPECT_EQ(*a->err, std::string("command '") + name + "' is not available to MCP-app windows");
  }
}

TEST(InvokeGate, PassesOtherWindowsToTheDispatcher) {
  // The refused prefix is "mcpapp-" with its dash and in lower case, so "mcpapp" and "MCPAPP-x"
  // count as ordinary windows.
  for (const char* label : {"main", "mcpapp", "MCPAPP-x", "popout-1"}) {
    auto a = std::make_shared<Answer>();
    EXPECT_TRUE(mcp::apps::invoke_gate(make_call("list_popouts", label, a))) << label;
    ASSERT_TRUE(a->ok) << label;
    EXPECT_EQ(*a->ok, "[]");  // no window host in this process: no windows
  }
  auto a = std::make_shared<Answer>();
  // False, with no reply sent, leaves an unknown command for the caller to answer.
  EXPECT_FALSE(mcp::apps::invoke_gate(make_call("no_such_command_here", "main", a)));
  EXPECT_FALSE(a->ok || a->err);
}

TEST(McpAppScheme, ServesRegisteredDocuments) {
  mcp::apps::register_window("mcpapp-a", "<p>A</p>", "default-src 'none'");
  // Leading slashes are skipped and the first path segment is the label; what follows it is
  // ignored. Percent escapes are not decoded, so "%2D" does not match the dash.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/mcpapp-a", 200, "<p>A</p>"},
      {"//mcpapp-a", 200, "<p>A</p>"},
      {"/mcpapp-a/x/y.css?z", 200, "<p>A</p>"},
      {"/", 404, "mcp-app: unknown window"},
      {"", 404, "mcp-app: unknown window"},
      {"/mcpapp-b", 404, "mcp-app: unknown window"},
      {"/mcpapp%2Da", 404, "mcp-app: unknown window"},
  };
  for (const auto& c : cases) {
    auto r = mcp::apps::serve_scheme(c.path, "mcpapp-a");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // Only the label's own window is served.
  for (const char* other : {"mcpapp-b", "main", ""})
    EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-a", other).status, 404) << other;
  auto r = mcp::apps::serve_scheme("/mcpapp-a", "mcpapp-a");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.headers, (H{{"Content-Type", "text/html; charset=utf-8"},
                         {"Content-Security-Policy", "default-src 'none'"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"}}));
  // Registering the same label again replaces the earlier document.
  mcp::apps::register_window("mcpapp-a", "<p>B</p>", "x");
  EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-a", "mcpapp-a").body, "<p>B</p>");
  mcp::apps::forget_window("mcpapp-a");
  EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-a", "mcpapp-a").status, 404);
  mcp::apps::forget_window("mcpapp-never");  // no error

  // A policy that cannot travel as a header is not served without it.
  mcp::apps::register_window("mcpapp-bad", "<p>x</p>", "default-src 'none'\r\nX-Evil: 1");
  // The CR LF inside the policy would end its header and begin another one, so the request fails
  // with 500.
  EXPECT_EQ(mcp::apps::serve_scheme("/mcpapp-bad", "mcpapp-bad").status, 500);
}
