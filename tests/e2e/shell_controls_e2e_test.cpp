// The shell's own controls in the real window: the window carries the app's
// icon in every size the window manager may draw; the top bar starts a
// collaboration session (its invite link on the clipboard), copies the link
// again and leaves it; deleting a workspace by prompt asks in its own words
// and takes “yes, delete it” as the yes, and the only workspace is refused
// before anything is asked. The test bridge seeds slides and artifact pages,
// sets the playground's HTML and probes the sealed frame, which is sealed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "e2e/xkeys.h"
#include "support/agent_script.h"
#include "support/wait.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kEnter = "\xEE\x80\x87";

// What a command prints, run with the test's display.
std::string output_of(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

// _NET_WM_ICON of every window titled "Halm" (GTK may keep more than one X window of that name).
std::string window_icons(const std::string& display) {
  std::string out;
  const std::string tree = output_of("xwininfo -display " + display + " -root -tree 2>&1");
  size_t at = 0;
  while ((at = tree.find("\"Halm\"", at)) != std::string::npos) {
    const size_t line = tree.rfind('\n', at);
    const size_t id_at = tree.find("0x", line == std::string::npos ? 0 : line);
    const size_t id_end = tree.find(' ', id_at);
    if (id_at != std::string::npos && id_at < at) out += output_of("xprop -display " + display + " -id " + tree.substr(id_at, id_end - id_at) + " _NET_WM_ICON 2>&1");
    at += 6;
  }
  return out;
}

// A real click on the element (a user's gesture: the clipboard takes writes only from one).
bool click_element(AppUnderTest& app, Session& s, const std::string& css) {
  const json r = s.script("const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2), window.innerHeight]", json::array({css}));
  const auto at = window_geometry(app.display(), "Halm");
  if (!r.is_array() || at[0] < 0) return false;
  // The window's menu bar sits above the page: the page starts that far down.
  const int menu = at[3] - r[2].get<int>();
  return click_at(app.display(), at[0] + r[0].get<int>(), at[1] + menu + r[1].get<int>(), 1);
}

void type(Session& s, const std::string& text) { s.send_keys(s.find("textarea[aria-label='AI prompt']"), text + kEnter); }

std::string shown_toast(Session& s) { return s.text("const t = document.querySelector('.toast .toast-text'); return t ? t.textContent : ''"); }

int workspace_count(Session& s) {
  return s.script("return JSON.parse(localStorage.getItem('halm-workspaces') || '{}').state?.workspaces?.length ?? -1").get<int>();
}

}  // namespace

TEST(ShellControlsEndToEnd, WindowIconCollaborationAndConfirmedDeletes) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.wait_for("return document.body.dataset.quorinReady || ''", "true"));
  ASSERT_FALSE(s.open_first_doc().empty());

  {
    SCOPED_TRACE("the window's icon: the 32 x 32 default and the bundle's 128 x 128");
    const std::string icon = window_icons(app.display());
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 300);
    EXPECT_NE(icon.find("Icon (128 x 128)"), std::string::npos) << icon.substr(0, 300);
    // The 256 x 256 one is offered too, but it does not fit one X request of a
    // server without big requests (as here), so GDK leaves it out.
  }

  {
    SCOPED_TRACE("collaboration: start puts the invite link on the clipboard, copy puts it there again, leave ends it");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.topbar .collab-start')", true));
    ASSERT_TRUE(click_element(app, s, ".topbar .collab-start"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.topbar .collab-copy')", true));
    ASSERT_TRUE(s.wait_for("const b = document.querySelector('.topbar .collab-copy'); return b ? b.textContent : ''", "Link copied"));
    app.keep_screenshot("topbar-collab-link-copied");
    EXPECT_TRUE(s.wait_for("return document.querySelector('.topbar .collab-copy').textContent", "Copy invite link", 100));
    const std::string link = output_of("xclip -display " + app.display() + " -o -selection clipboard 2>/dev/null");
    EXPECT_NE(link.find("?session="), std::string::npos) << link;
    ASSERT_EQ(system(("printf 'something else' | xclip -display " + app.display() + " -selection clipboard").c_str()), 0);
    ASSERT_TRUE(click_element(app, s, ".topbar .collab-copy"));
    EXPECT_TRUE(eventually([&] { return output_of("xclip -display " + app.display() + " -o -selection clipboard 2>/dev/null") == link; }));
    app.keep_screenshot("topbar-collab-on");
    ASSERT_TRUE(click_element(app, s, ".topbar .collab-leave"));
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.topbar .collab-start') && !document.querySelector('.topbar .collab-leave')", true));
  }

  {
    SCOPED_TRACE("a workspace delete asks in its own words and takes “yes, delete it”");
    type(s, "create a workspace called Travel");
    ASSERT_TRUE(s.wait_for("return JSON.parse(localStorage.getItem('halm-workspaces') || '{}').state?.workspaces?.length ?? -1", 2, 100));
    type(s, "delete workspace Travel");
    const std::string asked = "Delete “Travel” and everything in it? This can’t be undone. Say “yes, delete it” to confirm.";
    ASSERT_TRUE(s.wait_for("const t = document.querySelector('.toast .toast-text'); return t ? t.textContent : ''", asked, 100)) << shown_toast(s);
    app.keep_screenshot("confirm-delete-workspace");
    EXPECT_EQ(workspace_count(s), 2);
    type(s, "Yes, delete it.");
    ASSERT_TRUE(s.wait_for("return JSON.parse(localStorage.getItem('halm-workspaces') || '{}').state?.workspaces?.length ?? -1", 1, 100));
    EXPECT_FALSE(s.script("return JSON.parse(localStorage.getItem('halm-workspaces')).state.workspaces.some((w) => w.title === 'Travel')").get<bool>());
  }

  {
    SCOPED_TRACE("the only workspace is refused before anything is asked");
    type(s, "delete this workspace");
    ASSERT_TRUE(s.wait_for("const t = document.querySelector('.toast .toast-text'); return t ? t.textContent : ''",
                           "That is your only workspace — create another before deleting this one.", 100))
        << shown_toast(s);
    // Nothing waits for a yes: a "yes" now is only a prompt.
    EXPECT_EQ(workspace_count(s), 1);
  }

  {
    SCOPED_TRACE("the test bridge: slides and artifact seeds, the playground's HTML, the sealed frame's probe");
    deliver(s, "test:slides:seed", {{"headings", {"Alpha", "Beta", "Gamma"}}, {"title", "Seeded deck"}});
    ASSERT_TRUE(s.wait_for("const w = window.__halmTest.workspaceState(); const p = w.packs[w.currentPackId]; return p && p.canvasType === 'slides' ? p.content.slides.map((x) => x.id + ':' + x.heading).join(',') : ''",
                           "seed-s1:Alpha,seed-s2:Beta,seed-s3:Gamma"));
    EXPECT_EQ(s.text("const w = window.__halmTest.workspaceState(); return w.packs[w.currentPackId].title"), "Seeded deck");

    deliver(s, "test:artifact:seed", {{"html", "<!doctype html><html><body><h1>Seeded</h1></body></html>"}, {"request", "a seeded page"}});
    ASSERT_TRUE(app.wait_log("[halm:bridge] artifact seeded pack="));
    EXPECT_TRUE(s.wait_for("const w = window.__halmTest.workspaceState(); const p = w.packs[w.currentPackId]; return p ? p.canvasType + ':' + p.title : ''", "artifact:Bench Fixture"));

    deliver(s, "test:playground:setHtml", {{"html", "<p>played</p>"}, {"request", "play"}});
    EXPECT_TRUE(s.wait_for("const w = window.__halmTest.workspaceState(); const p = w.packs['g-playground']; return p && p.content ? p.content.html || '' : ''", "<p>played</p>"));

    deliver(s, "test:airlock:probe", json::object());
    ASSERT_TRUE(app.wait_log("[halm:airlock] ipc probe "));
    EXPECT_TRUE(s.wait_for("const l = window.__halmTest.last(); return l && l.airlockProbe ? l.airlockProbe.verdict : ''", "sealed", 100))
        << s.script("const l = window.__halmTest.last(); return l && l.airlockProbe").dump();
  }
}
