// The application shell in the real program: rails and top bar, back and
// forward, Ctrl+O and the workspace switcher, Ctrl+Z through the Edit menu, a
// popout with its payload, the About page's folders, and software updates
// against a loopback release server.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "e2e/xkeys.h"
#include "support/minisign_signer.h"
#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

std::string current_kind(Session& s) {
  return s.script("const st = window.__halmTest.workspaceState(); const p = st.packs[st.currentPackId]; return p ? (p.canvasType || 'doc') : 'none';")
      .get<std::string>();
}

}  // namespace

TEST(AppShellEndToEnd, RailsNavigationUndoPopoutAndAbout) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());

  // Rails and top bar.
  EXPECT_EQ(s.script("return document.querySelectorAll('nav[aria-label=Apps] .rail-item').length"), 16);
  EXPECT_EQ(s.script("return Array.from(document.querySelectorAll('nav[aria-label=Apps] .rail-item')).map(b => b.getAttribute('aria-label')).slice(0, 3).join(',')"),
            "Home,Docs,Sheet");
  EXPECT_TRUE(s.script("return !!document.querySelector('.topbar .nav-back')").get<bool>());

  // Docs, then Settings from the rail; back returns to the document and forward to Settings.
  s.script("document.querySelector('.rail-item[aria-label=Docs]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));

  // The workspace switcher: the only workspace cannot be deleted.
  s.script("document.querySelector('.page-rail [title=\"Switch workspace\"]').click()");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.ws-switch .ws.delete') || {}).title || ''", "Can’t delete the only workspace"));
  EXPECT_TRUE(s.script("return document.querySelector('.ws-switch .ws.delete').disabled").get<bool>());
  app.keep_screenshot("shell-switcher");
  s.script("document.querySelector('.page-rail [title=\"Switch workspace\"]').click()");

  s.script("document.querySelector('.rail-item[aria-label=Settings]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.settings-canvas')", true));
  // Settings is a global surface: no page rail beside it.
  EXPECT_FALSE(s.script("return !!document.querySelector('.page-rail')").get<bool>());
  app.keep_screenshot("shell-settings");
  // Ctrl+O reaches the page past the window's menu accelerators and opens the
  // workspace switcher even where no page rail is shown; pressed again it closes.
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "o"));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.overlay[aria-label=\"Switch workspace\"] .ws-switch .ws.on')", true));
  app.keep_screenshot("shell-switcher-ctrl-o");
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "o"));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.ws-switch')", false));
  s.script("document.querySelector('.topbar .nav-back').click()");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));
  EXPECT_EQ(current_kind(s), "doc");
  s.script("document.querySelector('.topbar .nav-forward').click()");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.settings-canvas')", true));

  // Settings → About lists this machine's folders.
  s.script("Array.from(document.querySelectorAll('.settings-nav button')).find(b => b.textContent === 'About').click()");
  const std::string data = app.data_dir().string();
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.about-rows tr[data-row=integrations] td') || {}).textContent || ''", data + "/integrations.json"));
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.about-rows tr[data-row=logs] td') || {}).textContent || ''",
                         (app.home().root() / "state" / "app.halm.editor" / "logs" / "halm.log").string()));

  // Ctrl+Z goes through the Edit menu to the page's undo: an agent write is taken back.
  s.script("document.querySelector('.rail-item[aria-label=Docs]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));
  const std::string page = s.script("return window.__halmTest.workspaceState().currentPackId").get<std::string>();
  json mine = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "mine"}}}}}}}};
  json agent = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "agent"}}}}}}}};
  EXPECT_EQ(hook(s, "commitPack", {page, mine}), json({{"ok", "landed"}}));
  EXPECT_EQ(hook(s, "commitPack", {page, agent, "agent-write"}), json({{"ok", "landed"}}));
  s.script("document.activeElement && document.activeElement.blur && document.activeElement.blur()");
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "z"));
  EXPECT_TRUE(s.wait_for("return JSON.stringify(window.__halmTest.workspaceState().packs['" + page + "'].content).includes('mine')", true));
  ASSERT_TRUE(press_chord(app.display(), {"Control_L", "Shift_L"}, "z"));
  EXPECT_TRUE(s.wait_for("return JSON.stringify(window.__halmTest.workspaceState().packs['" + page + "'].content).includes('agent')", true));

  // A popout opens with its payload in its own session storage, and is raised.
  EXPECT_EQ(hook(s, "openPopout", {"e2e.view-1", "state.view", {{"hello", "from the main window"}}, "E2E view"}), json({{"ok", nullptr}}));
  json listed;
  for (int i = 0; i < 100; ++i) {
    listed = s.async_script(kInvoke, {"list_popouts", json::object()});
    if (listed.contains("ok") && !listed["ok"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(listed, json({{"ok", {"popout-e2e_view_1"}}}));
  EXPECT_EQ(hook(s, "raisePopout", {"e2e.view-1"}), json({{"ok", nullptr}}));
  // WebDriver sees only the window it started; the popout's page reports what it opened.
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    found = read_file(app.host_log()).find(R"([popout] opened state.view {"hello":"from the main window"})") != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found) << "the popout did not show its payload";
  app.keep_screenshot("shell-popout");
}

TEST(AppShellEndToEnd, UpdatesFindASignedPackageAndRefuseATamperedOne) {
  TempDir rel("halm-release");
  MinisignSigner signer(rel.path());
  ASSERT_TRUE(signer.ok());
  const fs::path site = rel / "site";
  fs::create_directories(site / "halm");
  // A private CA for the loopback release server.
  int st = 0;
  run_capture("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                  shell_quote((rel / "key.pem").string()) + " -out " + shell_quote((rel / "cert.pem").string()) + " >/dev/null 2>&1",
              &st);
  ASSERT_EQ(st, 0);
  const int port = free_port();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  auto publish = [&](const std::string& version, const std::string& body, bool tamper) {
    const fs::path pkg = site / ("halm-" + version + ".tar.gz");
    write_file(pkg, body);
    const std::string sig = signer.sign(pkg, "halm " + version);
    if (tamper) write_file(pkg, body + " (altered after signing)");
    json manifest = {{"version", version}, {"notes", "e2e"}, {"url", base + "/halm-" + version + ".tar.gz"}, {"signature", halm::base64::encode(sig)}};
    write_file(site / "halm" / "linux-x86_64.json", manifest.dump());
  };
  publish("0.11.0", "signed package bytes", false);
  Child server({"python3", "-c", R"PY(
import functools, http.server, ssl, sys
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
)PY", std::to_string(port), site.string(), (rel / "cert.pem").string(), (rel / "key.pem").string()},
               {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}});

  AppUnderTest app({{"HALM_UPDATER_ENDPOINT", base + "/halm/{{target}}.json"},
                    {"HALM_UPDATER_PUBKEY", halm::base64::encode(signer.public_key_file())},
                    {"HALM_UPDATER_CA_FILE", (rel / "cert.pem").string()}});
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_test_bridge());

  // The signed update is found, downloaded, verified and kept; nothing runs.
  json state;
  for (int i = 0; i < 100; ++i) {
    hook(s, "checkForUpdates");
    state = hook(s, "updateState");
    if (state["ok"]["phase"] == "available") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(state["ok"]["phase"], "available") << state;
  EXPECT_EQ(state["ok"]["version"], "0.11.0");
  hook(s, "installUpdate");
  for (int i = 0; i < 100; ++i) {
    state = hook(s, "updateState");
    if (state["ok"]["phase"] == "error" || state["ok"]["phase"] == "manual") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(state["ok"]["phase"], "manual") << state;
  const fs::path kept = state["ok"]["downloadUrl"].get<std::string>();
  EXPECT_EQ(read_file(kept), "signed package bytes");
  EXPECT_EQ(kept.parent_path(), app.data_dir() / "updates" / "0.11.0");
  app.keep_screenshot("shell-update-manual");

  // A package altered after signing is refused and not kept.
  publish("0.12.0", "next package bytes", true);
  s.end();
  sp = app.start();
  Session& t = *sp;
  ASSERT_TRUE(t.wait_test_bridge());
  for (int i = 0; i < 100; ++i) {
    hook(t, "checkForUpdates");
    state = hook(t, "updateState");
    if (state["ok"]["phase"] == "available") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(state["ok"]["version"], "0.12.0") << state;
  hook(t, "installUpdate");
  // The download and its check run after the hook answers.
  for (int i = 0; i < 100; ++i) {
    state = hook(t, "updateState");
    if (state["ok"]["phase"] == "error" || state["ok"]["phase"] == "manual") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state["ok"]["phase"], "error");
  EXPECT_EQ(state["ok"]["error"], "the update package failed its signature check (the signature does not match the file); nothing was kept");
  EXPECT_FALSE(fs::exists(app.data_dir() / "updates" / "0.12.0"));
  const std::string log = read_file(app.host_log());
  EXPECT_NE(log.find("[halm:updater] REFUSED https://127.0.0.1:" + std::to_string(port) + "/halm-0.12.0.tar.gz"), std::string::npos) << log;
}
