// The shell's own views in the real window: Apps on the rail opens the Apps
// canvas, where an app listed by a registry is installed and opened and the
// built-in app runs through the gate and, pinned, opens from the apps rail; a
// half-written mail that is closed is kept in Drafts and comes back from Home;
// the left panel lists a comment made in the editor and jumps to it, and lists
// the workspace's context files; and
// phrases typed in the prompt bar switch canvases, go back, undo and file a
// problem report. Screenshots of each view are kept.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kEnter = "\xEE\x80\x87";

void click(Session& s, const std::string& css) { s.script("document.querySelector(arguments[0]).click()", {css}); }

void fill(Session& s, const std::string& css, const std::string& value) {
  s.script("const el = document.querySelector(arguments[0]);"
           "const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
           "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);"
           "el.dispatchEvent(new Event('input', {bubbles: true}));",
           {css, value});
}

// Types a prompt into the prompt bar and presses Enter, as a person does.
void say(Session& s, const std::string& text) {
  s.script("document.querySelector(\"textarea[aria-label='AI prompt']\").focus()");
  s.send_keys(s.find("textarea[aria-label='AI prompt']"), text + kEnter);
}

std::string kind(Session& s) { return s.text("return document.querySelector('.viewport').dataset.canvasKind || ''"); }

}  // namespace

TEST(ShellViewsEndToEnd, AppsCanvasDraftsPanelViewsAndPhrases) {
  const json registry = json::array({
      {{"server",
        {{"name", "acme/native-tracker"},
         {"title", "Native Tracker"},
         {"description", "An issue tracker drawn by Halm"},
         {"version", "2.0.0"},
         {"remotes", json::array({{{"type", "streamable-http"}, {"url", "{base:0}/mcp"}}})},
         {"_meta", {{"app.halm.mcp-apps", {{"id", "tracker"}, {"uiKind", "native"}}}}}}}},
  });
  FakeServices mcp({json::array({{{"ui", "native"}}, {{"registry", registry}}}).dump()}, "mcpMain.ts");
  const json& u = mcp.urls();
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.wait_for("return document.body.dataset.quorinReady || ''", "true"));

  // ---- Apps on the rail: the canvas, not a placeholder
  const json endpoint = hook(s, "mcpAddEndpoint", {"Team registry", u[1]["base"].get<std::string>() + "/v0/servers", "private"});
  ASSERT_TRUE(endpoint.contains("ok")) << endpoint;
  click(s, "nav.apps-rail button[aria-label=Apps]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-apps-canvas]')", true)) << kind(s);
  EXPECT_EQ(kind(s), "apps");
  EXPECT_FALSE(s.script("return document.body.textContent.includes('not part of this build')").get<bool>());
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-apps-canvas] [data-mcpapp-card=tracker] [data-mcpapp-install]')", true, 300)) << toast(s);
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-apps-canvas] [data-mcpapp-card=halmdemo] [data-mcpapp-open]')", true));
  // The built-in app is installed with its one grant, shown beside the gallery.
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-apps-canvas] [data-mcpapp-installed=halmdemo]').textContent.includes('tool: ping')", true));

  // Installing from the registry: the card offers Open, and the app lists under Installed.
  click(s, "[data-apps-canvas] [data-mcpapp-card=tracker] [data-mcpapp-install]");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''", "Installed \"Native Tracker\". Press Open on its card to launch it."));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-apps-canvas] [data-mcpapp-card=tracker] [data-mcpapp-open]')", true));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-apps-canvas] [data-mcpapp-installed=tracker]')", true));
  click(s, "[data-apps-canvas] [data-mcpapp-card=tracker] [data-mcpapp-open]");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-apps-canvas] [data-mcpapp-instance=tracker] [data-mcpapp-action^=\"tool:\"]')", true, 300)) << toast(s);

  // The built-in app opens inline on the canvas and its button passes the gate.
  click(s, "[data-apps-canvas] [data-mcpapp-card=halmdemo] [data-mcpapp-open]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-apps-canvas] [data-mcpapp-instance=halmdemo] [data-mcpapp-action=\"tool:ping\"]')", true));
  click(s, "[data-mcpapp-instance=halmdemo] [data-mcpapp-action=\"tool:ping\"]");
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-mcpapp-instance=halmdemo] [data-mcpapp-action=\"tool:ping\"]').textContent", "Ping the host again (1)"));
  app.keep_screenshot("shell-apps-canvas");

  // Pinned, the built-in app sits on the apps rail; from another page its item brings the user back to it on the Apps canvas.
  s.script("[...document.querySelectorAll('[data-mcpapp-installed=halmdemo] button')].find((b) => b.textContent === 'Pin').click()");
  ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('nav.apps-rail .pinned-app')].map((b) => b.getAttribute('aria-label')).join()", "Halm Demo App"));
  click(s, "nav.apps-rail button[aria-label=Home]");
  ASSERT_TRUE(s.wait_for("return document.querySelector('.viewport').dataset.canvasKind", "home"));
  app.keep_screenshot("shell-pinned-app-on-rail");
  click(s, "nav.apps-rail .pinned-app[aria-label='Halm Demo App']");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.viewport').dataset.canvasKind", "apps")) << toasts(s);
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-apps-canvas] [data-mcpapp-instance=halmdemo]')", true));

  // ---- a half-written mail, closed, is kept in Drafts and comes back from Home
  say(s, "compose an email to ana@example.org");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.compose [data-field=to]')", true)) << toasts(s);
  EXPECT_EQ(s.text("return document.querySelector('.compose [data-field=to]').value"), "ana@example.org");
  fill(s, ".compose [data-field=subject]", "Quarter plan");
  click(s, ".overlay header button[aria-label=Close]");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''", "Saved to Drafts — reopen it from Home → Continue, or <Ctrl+K> → Restore draft."));
  EXPECT_FALSE(s.script("return !!document.querySelector('.compose')").get<bool>());
  click(s, "nav.apps-rail button[aria-label=Home]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-card=continue] .home-row')", true)) << s.text("return (document.querySelector('[data-card=continue]') || {}).textContent || ''");
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-card=continue] .home-row').textContent.includes('Send Email')", true));
  click(s, "[data-card=continue] .home-row");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.compose [data-field=to]')", true));
  EXPECT_EQ(s.text("return document.querySelector('.compose [data-field=to]').value"), "ana@example.org");
  EXPECT_EQ(s.text("return document.querySelector('.compose [data-field=subject]').value"), "Quarter plan");
  click(s, ".compose-actions button:not(.primary)");  // Discard: nothing kept
  EXPECT_TRUE(s.wait_for("return !document.querySelector('.compose')", true));

  // ---- the left panel: a comment made in the editor, listed and jumped to
  const std::string page = s.open_first_doc();
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));
  s.send_keys(s.find(".ProseMirror.doc-body"), "The harbour opens at dawn and closes at dusk.");
  s.script(
      "const el = document.querySelector('.ProseMirror.doc-body p'); const t = el.firstChild;"
      "const r = document.createRange(); r.setStart(t, 4); r.setEnd(t, 11);"
      "const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(r);");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.script("[...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Add comment' || b.textContent.trim() === 'Add comment').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.doc-comment-pop textarea')", true));
  s.send_keys(s.find(".doc-comment-pop textarea"), "Which harbour?");
  s.script("[...document.querySelectorAll('.doc-comment-pop button')].find((b) => /comment|add|save/i.test(b.textContent)).click()");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('.halm-comment-highlight').length", 1));
  // Away from the comment, then the panel's Comments view.
  s.script("const el = document.querySelector('.ProseMirror.doc-body p'); const t = el.firstChild;"
           "const r = document.createRange(); r.setStart(t, 30); r.setEnd(t, 30);"
           "const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(r);");
  click(s, ".left-panel .lp-rail button[aria-label=Comments]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-lp-comments] [data-lp-comment]')", true)) << s.text("return (document.querySelector('.lp-view') || {}).textContent || ''");
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-lp-comments]').textContent.includes('Which harbour?') && document.querySelector('[data-lp-comments]').textContent.includes('harbour')", true));
  app.keep_screenshot("shell-left-panel-comments");
  click(s, "[data-lp-comments] [data-lp-comment]");
  EXPECT_TRUE(s.wait_for("return window.getSelection().toString()", "harbour")) << s.text("return window.getSelection().toString()");
  EXPECT_TRUE(s.wait_for("const t = document.querySelector('.doc-comment-pop[data-comment]'); return !!t && t.textContent.includes('Which harbour?')", true));
  app.keep_screenshot("shell-left-panel-comment-selected");

  // The Context view lists the workspace's context files and opens one.
  click(s, ".left-panel .lp-rail button[aria-label=Context]");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('[data-lp-context]') || {}).textContent || ''", "No context files yet. Ask the assistant to remember your style, or who you write as, and it keeps them here."));
  deliver(s, "test:context:add", {{"name", "style.md"}, {"content", "Short sentences. British spelling."}});
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-lp-context-file=\"style.md\"]')", true));
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-lp-context]').textContent.includes('Not written yet: author.md, notes.md')", true));
  click(s, "[data-lp-context-file=\"style.md\"]");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.lp-context-text') || {}).textContent || ''", "Short sentences. British spelling."));
  app.keep_screenshot("shell-left-panel-context");

  // ---- the top bar: real pages are counted without "~", and review mode makes the page read-only
  EXPECT_TRUE(s.wait_for("return /^\\d+ words · \\d+p$/.test(document.querySelector('.topbar .word-count').textContent)", true))
      << s.text("return document.querySelector('.topbar .word-count').textContent");
  click(s, ".topbar .review-toggle");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').getAttribute('contenteditable')", "false"));
  EXPECT_EQ(s.text("return document.querySelector(\"textarea[aria-label='AI prompt']\").placeholder"), "Review mode — canvas is read-only. Exit to edit or use AI tools.");
  app.keep_screenshot("shell-top-bar-review-mode");
  click(s, ".topbar .review-toggle");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').getAttribute('contenteditable')", "true"));

  // ---- phrases typed in the prompt bar
  s.send_keys(s.find(".ProseMirror.doc-body"), " More.");
  ASSERT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').textContent.includes('More.')", true));
  say(s, "undo last");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').textContent.includes('More.')", false)) << toasts(s);
  say(s, "open atlas");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.viewport').dataset.canvasKind", "atlas")) << toasts(s);
  say(s, "previous page");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.viewport').dataset.canvasKind", "doc")) << toasts(s);
  say(s, "report a bug the sheet froze");
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('Filed — thank you.'))", true)) << toasts(s);
  EXPECT_FALSE(s.script("return [...document.querySelectorAll('[role=dialog]')].some((d) => d.textContent.includes('Report a bug'))").get<bool>());
  // The action's own answer names the filed report.
  const json r = hook(s, "routePrompt", json::array({"file a bug: the export hangs"}));
  EXPECT_EQ(r["ok"]["actionId"], "app.report_bug") << r.dump();
  EXPECT_NE(r.dump().find("bug filed (#"), std::string::npos) << r.dump();
}
