// The app-wide actions in the real window: "where am i" answers from the page
// on screen, "what can I say" opens the numbered choice overlay (picking a
// number closes it, Escape closes it), "rebuild caches" rebuilds mail's message
// cache, and a workspace archived by name comes
// back from the Trash with its pages, and Settings → Memory keeps MEMORY.md
// linking the files on disk; "open example.org" reaches the desktop's link
// handler and a file: link is refused on screen; going to and finding a tab
// by its words shows it in the browser canvas, and an address that is no tab
// opens in a new one.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/xkeys.h"
#include "support/agent_script.h"
#include "support/browser_stand_in.h"
#include "support/files.h"
#include "support/loopback_http_server.h"
#include "support/program.h"
#include "support/wait.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Returns the payload under "ok". A reply without it is recorded as a failure but does not stop
// the test: the caller gets a null json, on which r["kind"] yields null, so the caller's own
// checks fail with a message instead of crashing.
json route(Session& s, const std::string& prompt) {
  json r = hook(s, "routePrompt", json::array({prompt}));
  EXPECT_TRUE(r.contains("ok")) << prompt << ": " << r.dump();
  return r.contains("ok") ? r["ok"] : json();
}

// A page of the loopback site, titled.
json page(const std::string& path, const std::string& title) {
  // The title goes into both the title element and the heading. The tab checks below compare
  // against the title element, so changing a title here changes what they must expect. It is
  // inserted unescaped, so keep markup out of it.
  return {{"match", path},
          {"times", -1},
          {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
          {"body", "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>"}};
}

}  // namespace

// All blocks share one running app and build on each other: the workspace created in the archive
// block is the one duplicated in the next, so their order matters. A failed ASSERT ends the whole
// test, while a failed EXPECT lets the later blocks run. SCOPED_TRACE names the block in the
// failure message.
TEST(AppActionsEndToEnd, AnswersOffersChoicesRestoresWorkspacesAndKeepsMemory) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  // Set up before the app starts. The path it returns is read back in the "open example.org" block
  // as the record of the links handed over.
  const auto handed = install_recording_handler(app);
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  // Dataset values are strings, so this waits for the text "true", not the boolean.
  ASSERT_TRUE(s.wait_for("return document.body.dataset.quorinReady || ''", "true"));
  // A prompt run from the overlay is routed on the surface of the editor on
  // screen: the page the window opens on has its editor mounted first.
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));

  {
    SCOPED_TRACE("where am i");
    json r = route(s, "where am i");
    EXPECT_EQ(r["kind"], "ran") << r.dump();
    EXPECT_EQ(r["actionId"], "app.where_am_i") << r.dump();
    // The whole reply is searched as text, so the check does not depend on which field carries the
    // wording.
    EXPECT_NE(r.dump().find("You're on"), std::string::npos) << r.dump();
  }
  {
    SCOPED_TRACE("rebuild caches: mail's message cache is one of them");
    json r = route(s, "rebuild caches");
    EXPECT_EQ(r["actionId"], "app.rebuild_caches") << r.dump();
    // The wording pins the number of caches as well as the name: a second cache taking part in the
    // rebuild would change this text.
    EXPECT_NE(r.dump().find("rebuilt 1 cache: email"), std::string::npos) << r.dump();
    // Looks at the stored metadata as well, not just at the reply. The empty-string fallback keeps
    // includes() from throwing while the key is absent.
    EXPECT_TRUE(s.wait_for("return (localStorage.getItem('halm.cache.meta.email') || '').includes('\"cacheVersion\":1')", true));
  }
  {
    SCOPED_TRACE("what can I say: a numbered overlay; a number picks and closes it; Escape closes it");
    json r = route(s, "what can I say");
    EXPECT_EQ(r["actionId"], "app.what_can_i_say") << r.dump();
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=choice-overlay]')", true));
    EXPECT_TRUE(s.script("return document.querySelector('[data-testid=choice-overlay]').textContent.includes('where am i')").get<bool>());
    // At least three, because the third item is read and picked next.
    EXPECT_GE(s.script("return document.querySelectorAll('.choice-item').length").get<int>(), 3);
    app.keep_screenshot("app-actions-choice-overlay");
    // The spoken or typed number is offered to the overlay before anything is routed.
    const std::string third = s.text("return document.querySelector('.choice-item[data-choice=\"3\"]').textContent");
    // The listener has to be in place before "three" is routed, or the prompt sent by the pick
    // would be missed. It collects prompts from here on, so the count of 1 below means the pick
    // ran exactly one phrase so far.
    s.script("window.__choiceRan = []; window.addEventListener('halm:run-prompt', (e) => window.__choiceRan.push(e.detail.prompt))");
    // The current page is noted before the pick, so the wait below can tell that the pick moved to
    // another one.
    const std::string on = s.text("return window.__halmTest.workspaceState().currentPackId");
    r = route(s, "three");
    // "settled" rather than "ran": the number was used up by the overlay, and the chosen phrase
    // arrives separately as the event collected above.
    EXPECT_EQ(r["kind"], "settled") << r.dump();
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=choice-overlay]')", false));
    EXPECT_TRUE(s.wait_for("return window.__choiceRan.length", 1)) << third;
    // Containment, not equality, so the item may show its number or other text beside the phrase.
    EXPECT_NE(third.find(s.text("return window.__choiceRan[0]")), std::string::npos) << third;
    // The third phrase on a doc page is "new": it made a page and went to it, and its editor is up.
    EXPECT_EQ(s.text("return window.__choiceRan[0]"), "new") << third;
    // Dumping the id as json gives a quoted, escaped JavaScript literal. Both conditions sit in
    // one script so that they hold at the same moment: a new page with its editor mounted, which
    // the next prompt needs.
    EXPECT_TRUE(s.wait_for("const st = window.__halmTest.workspaceState(); return st.currentPackId !== " + json(on).dump() +
                           " && !!document.querySelector('.ProseMirror.doc-body')",
                           true))
        << s.text("return JSON.stringify(window.__halmTest.snapshot().promptCanvas)");

    r = route(s, "what can I say");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=choice-overlay]')", true)) << r.dump() << " | " << toasts(s) << " | " << s.text("return JSON.stringify(window.__halmTest.snapshot().promptCanvas)");
    // The key is sent through the app's X display rather than as a DOM event, so the window's real
    // key handling is exercised. The empty braces mean no modifiers.
    ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=choice-overlay]')", false));
  }
  {
    SCOPED_TRACE("open example.org: the desktop's handler gets https://example.org; a file: link is refused on screen");
    json r = route(s, "open example.org");
    EXPECT_EQ(r["actionId"], "external.open_url") << r.dump();
    // Polled, because the handler's record may be written after the reply has come back.
    EXPECT_TRUE(eventually([&] { return read_file(handed).find("https://example.org") != std::string::npos; })) << read_file(handed);
    // rfind with position 0 can match only at the very start, so this also shows that no other
    // link was recorded before this one.
    EXPECT_EQ(read_file(handed).rfind("https://example.org", 0), 0u) << read_file(handed);

    r = route(s, "open file:///etc/passwd");
    EXPECT_NE(r.dump().find("Could not open the link — "), std::string::npos) << r.dump();
    EXPECT_TRUE(s.wait_for("return (document.querySelector('.toast-text')?.textContent || '').startsWith('Could not open the link — ')", true));
    // Read after the refusal has shown in the reply and in the toast, so the record is not
    // inspected while the request is still being handled.
    EXPECT_EQ(read_file(handed).find("file:"), std::string::npos) << read_file(handed);
  }
  {
    SCOPED_TRACE("show catalog actions: the catalogue table in the morphview overlay; a 10,000-row table draws a screenful");
    json r = route(s, "show catalog actions");
    EXPECT_EQ(r["actionId"], "catalog.show.action") << r.dump();
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.morphview[data-render=table] table')", true));
    EXPECT_EQ(s.text("return document.querySelector('.morph-label').textContent"), "Catalog · Actions");
    s.script("document.querySelector('.overlay [aria-label=Close]').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.morphview')", false));

    // The rows are built inside the page from an index, so n runs from 0 to 9999 and the last row
    // is 9999, not 10000.
    s.script("window.__halmTest.openMorphview({render: 'table', label: 'Ten thousand rows', inlineRows: Array.from({length: 10000}, (_, i) => ({n: i, name: 'row ' + i}))})");
    ASSERT_TRUE(s.wait_for("return document.querySelector('.morph-label')?.textContent || ''", "Ten thousand rows"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('.morph-count')?.textContent || ''", "10000 rows"));
    // The count label reports 10000 rows while fewer than 60 are in the DOM: the table draws the
    // rows near the viewport and not the full set.
    EXPECT_LT(s.script("return document.querySelectorAll('.morph-table tbody tr[data-row]').length").get<int>(), 60);
    app.keep_screenshot("app-actions-morphview-table");
    s.script("const t = document.querySelector('.morph-table'); t.scrollTop = t.scrollHeight;");
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.morph-table tr[data-row=\"9999\"]')", true));
    // Checked again after the jump to the end: rows scrolled out of view must leave the DOM, not
    // pile up.
    EXPECT_LT(s.script("return document.querySelectorAll('.morph-table tbody tr[data-row]').length").get<int>(), 60);
    ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.morphview')", false));
  }
  {
    SCOPED_TRACE("archive a workspace, restore it by name, its pages are back");
    json r = route(s, "new workspace called Travel");
    EXPECT_EQ(r["actionId"], "workspace.new") << r.dump();
    ASSERT_TRUE(s.wait_for("return (window.__halmTest.workspaceState() || {}).bookTitle || ''", "Travel"));
    route(s, "new sheet");
    // The pages are keyed by id, so the sheet is looked for by title among the values.
    ASSERT_TRUE(s.wait_for("const st = window.__halmTest.workspaceState(); return Object.values(st.packs).some(p => p.title === 'Untitled Sheet')", true));
    // Saved before it is archived, so the Trash holds the page.
    s.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 1500)");

    r = route(s, "archive workspace Travel");
    if (r["kind"] != "ran") {
      // The router stages a destructive action and asks first.
      EXPECT_NE(r.dump().find("Travel"), std::string::npos) << r.dump();
      // The reply is overwritten, so the check below reads the final outcome whether or not a
      // confirmation was asked for.
      r = route(s, "yes");
    }
    EXPECT_NE(r.dump().find("archived “Travel” — restorable for 30 days"), std::string::npos) << r.dump();
    // The archived workspace must be off screen first. Otherwise the later wait for the title
    // "Travel" could pass without anything having been restored.
    ASSERT_TRUE(s.wait_for("return (window.__halmTest.workspaceState() || {}).bookTitle === 'Travel'", false));

    // Typed in lower case on purpose of the match: "travel" finds the workspace, and the reply
    // gives its stored title, "Travel".
    r = route(s, "restore workspace travel");
    EXPECT_NE(r.dump().find("restored “Travel”"), std::string::npos) << r.dump();
    // Restoring is followed by an explicit open, so the test does not rely on the restore itself
    // to switch workspaces.
    r = route(s, "open workspace Travel");
    ASSERT_TRUE(s.wait_for("return (window.__halmTest.workspaceState() || {}).bookTitle || ''", "Travel"));
    EXPECT_TRUE(s.wait_for("const st = window.__halmTest.workspaceState(); return Object.values(st.packs).some(p => p.title === 'Untitled Sheet')", true));
  }
  {
    SCOPED_TRACE("a workspace duplicated with its pages; a page carried into slides; the tools menu");
    // "this workspace" is Travel, left open by the block above, with its one "Untitled Sheet" page
    // to carry over.
    json r = route(s, "duplicate this workspace");
    EXPECT_EQ(r["actionId"], "workspace.duplicate") << r.dump();
    EXPECT_NE(r.dump().find("created “Travel (copy)”"), std::string::npos) << r.dump();
    r = route(s, "open workspace Travel (copy)");
    ASSERT_TRUE(s.wait_for("return (window.__halmTest.workspaceState() || {}).bookTitle || ''", "Travel (copy)")) << r.dump();
    EXPECT_TRUE(s.wait_for("const st = window.__halmTest.workspaceState(); return Object.values(st.packs).some(p => p.title === 'Untitled Sheet')", true));

    // "this" in the next prompt means the page on screen, so the sheet is opened first. Its title
    // then gives the new page its name, "Slides from Untitled Sheet".
    r = route(s, "open page Untitled Sheet");
    r = route(s, "turn this into slides");
    EXPECT_EQ(r["actionId"], "cross.create_slides") << r.dump();
    EXPECT_TRUE(s.wait_for("const st = window.__halmTest.workspaceState(); return Object.values(st.packs).some(p => p.title === 'Slides from Untitled Sheet')", true));
    // Searches all the toasts showing, since another one may come first.
    EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === 'Created presentation — AI will generate slides')", true));

    r = route(s, "show ai tools");
    EXPECT_EQ(r["actionId"], "app.show_menu") << r.dump();
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=choice-overlay]')", true)) << r.dump();
    app.keep_screenshot("app-actions-ai-tools-menu");
    // Here the word "escape" is routed as a prompt, as if typed or spoken, where the earlier block
    // pressed the key. Both must close the overlay.
    route(s, "escape");
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=choice-overlay]')", false));
  }
  {
    SCOPED_TRACE("Settings → Memory: create, edit, delete; MEMORY.md links the file while it exists");
    // The files are read straight from the data directory, so the checks cover what is on disk and
    // not just what the panel shows.
    const auto dir = app.data_dir() / "memory";
    s.script("document.querySelector('.rail-item[aria-label=Settings]').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.settings-nav')", true));
    s.script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === 'Memory').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.memory-settings')", true));
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.memory-empty')", true));
    json input = s.find(".memory-new input");
    s.send_keys(input, "people");
    s.script("[...document.querySelectorAll('.memory-new button')].find((b) => b.textContent === 'Create').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.memory-editor textarea')", true));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('.memory-name').length", 2));
    // Typing "people" gives the file people.md, the link title "People" and the description
    // "people". The whole index is compared, so an extra line would fail too.
    const std::string index = read_file(dir / "MEMORY.md");
    EXPECT_EQ(index, "- [People](people.md) — people\n");

    json area = s.find(".memory-editor textarea");
    s.send_keys(area, "Ada runs the lab.");
    s.script("[...document.querySelectorAll('.memory-editor button')].find((b) => b.textContent === 'Save').click()");
    // The toast is awaited before the file is read, since saving finishes some time after the
    // click.
    EXPECT_TRUE(s.wait_for("return document.querySelector('.toast-text')?.textContent || ''", "Saved people.md"));
    EXPECT_NE(read_file(dir / "people.md").find("Ada runs the lab."), std::string::npos);
    // Editing a file's content leaves the index exactly as it was.
    EXPECT_EQ(read_file(dir / "MEMORY.md"), index);
    app.keep_screenshot("app-actions-memory-settings");

    // Deleting takes two clicks. The first changes the button's label, and the file must still
    // exist at that point; the second removes the file and its link.
    s.script("[...document.querySelectorAll('.memory-editor button')].find((b) => b.textContent === 'Delete').click()");
    ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.memory-editor button')].some((b) => b.textContent === \"Confirm delete — can't be undone\")", true));
    EXPECT_TRUE(std::filesystem::exists(dir / "people.md"));
    s.script("[...document.querySelectorAll('.memory-editor button')].find((b) => b.textContent.startsWith('Confirm delete')).click()");
    // The editor closing marks the deletion as done, so the disk is checked after it.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.memory-editor')", false));
    EXPECT_FALSE(std::filesystem::exists(dir / "people.md"));
    EXPECT_EQ(read_file(dir / "MEMORY.md").find("people.md"), std::string::npos);
  }
  {
    SCOPED_TRACE("go to and find a tab: the open tab whose title or address holds the words is shown; an address that is no tab opens in a new one");
    // The server lives until the end of this block, which covers all the tab loads below.
    LoopbackHttpServer site(json({{"responses", json::array({page("/one", "Garden Notes"), page("/tides", "Tides Explained"), page("/fresh", "Fresh Page")})}}).dump(),
                            LoopbackHttpServer::Scheme::Http, "127.0.0.2");
    // Calls an action directly by id, without the prompt router, and unwraps the reply as route()
    // does. The slash commands at the end of the block cover the typed path.
    const auto run = [&](const std::string& id, const json& args) {
      json r = hook(s, "runAction", json::array({id, args}));
      EXPECT_TRUE(r.contains("ok")) << id << ": " << r.dump();
      return r.contains("ok") ? r["ok"] : json();
    };
    // Away from the browser, the action opens it.
    json r = run("intent.goto", {{"target", "tides"}});
    EXPECT_EQ(r["note"], "switched to the browser") << r.dump();
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=browser-canvas]')", true)) << r.dump();

    deliver(s, "test:browser:setup", {{"urls", json::array({site.url("/one"), site.url("/tides")})}});
    // The first tab shows, so its title is the page's; the second is known by its address until it loads.
    const char* active = "const c = window.__halmTest.snapshot().pageContent; return c.tabs.find((t) => t.id === c.activeTabId).title";
    const char* count = "return window.__halmTest.snapshot().pageContent.tabs.length";
    // Gathers the host log lines about the browser for failure messages. It is streamed into the
    // assertions, and gtest evaluates those operands only when the assertion fails, so a passing
    // run never reads the log.
    const auto browser_log = [&] {
      std::string out, line;
      std::istringstream in(read_file(app.host_log()));
      while (std::getline(in, line))
        if (line.find("browser") != std::string::npos || line.find("CONFLICT") != std::string::npos || line.find("stale") != std::string::npos) out += line + "\n";
      return out;
    };
    // The titles as drawn in the tab strip, to set beside the snapshot's title when a wait fails.
    const auto on_screen = [&] { return s.script("return [...document.querySelectorAll('.browser-tab-title')].map((b) => b.textContent)").dump(); };
    ASSERT_TRUE(s.wait_for(active, "Garden Notes")) << s.text(active) << "\non screen: " << on_screen() << "\n" << browser_log();

    // "Tides" matches the /tides address despite the capital, as this tab has not loaded its title
    // yet. The note repeats the words asked for; the full title "Tides Explained" appears once the
    // tab is shown and loads.
    r = run("intent.goto", {{"target", "Tides"}});
    EXPECT_EQ(r["note"], "went to Tides") << r.dump();
    EXPECT_TRUE(s.wait_for(active, "Tides Explained"))
        << s.text(active) << "\non screen: " << s.script("return [...document.querySelectorAll('.browser-tab-title')].map((b) => b.textContent)").dump()
        << "\n" << browser_log();
    // Matches by title this time: "notes" is in "Garden Notes" but not in that tab's address,
    // /one.
    r = run("intent.find", {{"query", "notes"}});
    EXPECT_EQ(r["note"], "found notes") << r.dump();
    EXPECT_TRUE(s.wait_for(active, "Garden Notes")) << s.text(active);
    // Finding nothing opens nothing.
    r = run("intent.find", {{"query", "no such tab"}});
    EXPECT_EQ(r["note"], "switched to the browser") << r.dump();
    EXPECT_EQ(s.script(count), 2);
    EXPECT_EQ(s.text(active), "Garden Notes");

    // This address is in neither open tab, so a third one is expected: 2 + 1 = 3.
    r = run("intent.goto", {{"target", site.url("/fresh")}});
    EXPECT_EQ(r["note"], "went to " + site.url("/fresh")) << r.dump();
    EXPECT_TRUE(s.wait_for(count, 3));
    EXPECT_TRUE(s.wait_for(active, "Fresh Page")) << s.text(active);
    // The site's own request log confirms that the page was fetched from the server. The default
    // in value() keeps an entry without a path from throwing.
    EXPECT_TRUE(eventually([&] {
      for (const auto& q : site.requests())
        if (q.value("path", "") == "/fresh") return true;
      return false;
    }));
    // Typed into the bar on the browser, the slash command goes to the tab itself (no model is asked).
    deliver(s, "test:prompt:type", {{"prompt", "/goto tides"}, {"enter", true}});
    EXPECT_TRUE(s.wait_for(active, "Tides Explained")) << s.text(active);
    deliver(s, "test:prompt:type", {{"prompt", "/where garden"}, {"enter", true}});
    EXPECT_TRUE(s.wait_for(active, "Garden Notes")) << s.text(active);
    // Still three: both slash commands switched to tabs already open and added none.
    EXPECT_EQ(s.script(count), 3);
    app.keep_screenshot("app-actions-goto-tab");
  }
}
