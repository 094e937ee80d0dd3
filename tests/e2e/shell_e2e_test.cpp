// The real program under a private X server, driven through WebKitWebDriver.
#include <gtest/gtest.h>

#include "support/webdriver.h"
#include "e2e/xkeys.h"

using nlohmann::json;
namespace fs = std::filesystem;
using halm::testing::Child;
using halm::testing::free_port;
using halm::testing::kInvoke;
using halm::testing::Session;
using halm::testing::read_file;

TEST(ShellEndToEnd, PageBridgeMenuAndRemotePages) {
  halm::testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  halm::testing::TempHome home;
  auto env = home.env();
  env["DISPLAY"] = x.display();
  env["HALM_TEST_MODE"] = "1";
  env["HALM_TEST_OUTPUT_DIR"] = (home.root() / "out").string();
  fs::create_directories(home.root() / "out");
  const int port = free_port();
  Child driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, env);
  Session s("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(s.ok()) << "no WebDriver session";

  // The page comes from the embedded table and reaches the core.
  ASSERT_TRUE(s.wait_for("return location.href", "halm://localhost/index.html"));
  ASSERT_TRUE(s.wait_for("return typeof window.__halmIpc", "object"));
  EXPECT_EQ(s.script("return document.title"), "Halm");

  // Command round trips: an answer, an error text, and a name outside the table.
  EXPECT_EQ(s.async_script(kInvoke, {"list_popouts", json::object()}), json({{"ok", json::array()}}));
  EXPECT_EQ(s.async_script(kInvoke, {"close_popout", {{"viewId", "main"}}}),
            json({{"err", "'main' is not a popout view id (popout-*)"}}));
  EXPECT_EQ(s.async_script(kInvoke, {"fit_popout", {{"viewId", "popout-x"}, {"width", 1}, {"height", 1}}}),
            json({{"err", "no open view with id 'popout-x'"}}));
  // Arguments are read before the id is checked: a missing size is the argument error.
  EXPECT_EQ(s.async_script(kInvoke, {"fit_popout", {{"viewId", "main"}, {"height", 1}}}),
            json({{"err", "invalid args `width` for command `fit_popout`: command fit_popout missing required key width"}}));
  EXPECT_EQ(s.async_script(kInvoke, {"no_such_command", json::object()}),
            json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(s.async_script(kInvoke, {"log_to_stderr", {{"level", "e2e"}, {"message", "hello from the page"}}}),
            json({{"ok", nullptr}}));
  // Test-bridge commands work in test mode and write only into the output folder.
  const auto png = (home.root() / "out" / "shot.png").string();
  EXPECT_EQ(s.async_script(kInvoke, {"test_write_png", {{"outPath", png}, {"dataUrl", "data:image/png;base64,aGk="}}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(read_file(png), "hi");

  // The asset scheme serves media inside the profile's folder to the page and nothing outside it.
  static const char kPng[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
      "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86\x01\x80"
      "\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  const fs::path inside = home.root() / "data" / "app.halm.editor" / "asset probe.png";
  const fs::path outside = home.root() / "outside.png";
  for (const auto& p : {inside, outside}) std::ofstream(p, std::ios::binary).write(kPng, sizeof kPng - 1);
  const char* kImage = R"JS(
    const done = arguments[arguments.length - 1];
    const img = new Image();
    img.onload = () => done({ loaded: img.naturalWidth });
    img.onerror = () => done({ refused: true });
    img.src = "asset://localhost" + encodeURI(arguments[0]);
  )JS";
  EXPECT_EQ(s.async_script(kImage, {inside.string()}), json({{"loaded", 1}}));
  EXPECT_EQ(s.async_script(kImage, {outside.string()}), json({{"refused", true}}));
  EXPECT_EQ(s.async_script(kImage, {(inside.parent_path() / "missing.png").string()}), json({{"refused", true}}));

  // The heartbeat answers; the start-up was declared ready exactly once.
  EXPECT_EQ(s.async_script(kInvoke, {"webview_heartbeat", json::object()}), json({{"ok", nullptr}}));
  const std::string log = read_file(home.root() / "state" / "app.halm.editor" / "logs" / "halm.log");
  size_t ready_lines = 0;
  for (size_t at = 0; (at = log.find("[halm:startup] main window ready via ", at)) != std::string::npos; ++at) ++ready_lines;
  EXPECT_EQ(ready_lines, 1u) << log;
  EXPECT_NE(log.find("[halm:e2e] hello from the page"), std::string::npos) << log;

  // Ctrl+Z and Shift+Ctrl+Z reach the page through the Edit menu (a listener of the test's own).
  s.script("window.__menuSeen = []; window.__halmIpc.listen('halm:menu-history', (p) => window.__menuSeen.push(p));");
  ASSERT_TRUE(halm::testing::press_chord(x.display(), {"Control_L"}, "z"));
  EXPECT_TRUE(s.wait_for("return window.__menuSeen.join(',')", "undo"))
      << s.script("return window.__menuSeen.join(',')");
  ASSERT_TRUE(halm::testing::press_chord(x.display(), {"Control_L", "Shift_L"}, "z"));
  EXPECT_TRUE(s.wait_for("return window.__menuSeen.join(',')", "undo,redo"))
      << s.script("return window.__menuSeen.join(',')");

  // A remote page never enters the app's window: the window keeps the app's
  // document and its bridge, and the site sees no request from it.
  const fs::path site = home.root() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<!doctype html><title>remote</title><p>remote</p>";
  const int web_port = free_port();
  Child server({"python3", "-m", "http.server", std::to_string(web_port), "--bind", "127.0.0.1", "--directory", site.string()},
               env);
  const std::string remote = "http://127.0.0.1:" + std::to_string(web_port) + "/index.html";
  s.script("location.href = arguments[0]", {remote});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(s.script("return location.href"), "halm://localhost/index.html");
  EXPECT_NE(s.script("return document.title"), "remote");
  EXPECT_EQ(s.script("return typeof window.__halmIpc"), "object");

}

// The page's pdf_render resolves with the PDF's bytes as a Uint8Array: the
// desktop program starts itself as the renderer child.
TEST(ShellEndToEnd, PdfRenderAnswersBytes) {
  halm::testing::AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  // The page's own command client, exposed to the driver in test mode.
  ASSERT_TRUE(s.wait_for("return typeof (window.__halmTest || {}).invoke", "function"));
  json ir = {{"version", 1},
             {"profile", "doc"},
             {"page", {{"width", "210mm"}, {"height", "297mm"}, {"margins", {"20mm", "20mm", "20mm", "20mm"}}}},
             {"meta", {{"title", "From the page"}}},
             {"blocks", {{{"kind", "paragraph"}, {"spans", {{{"text", "Hello"}}}}}}}};
  EXPECT_EQ(s.async_script(R"JS(
    const done = arguments[arguments.length - 1];
    window.__halmTest.invoke("pdf_render", { ir: arguments[0], media: [] }).then(
      (r) => done({ bytes: r instanceof Uint8Array, head: String.fromCharCode(...r.slice(0, 5)) }),
      (e) => done({ err: String(e) }));
  )JS", {ir}),
            json({{"bytes", true}, {"head", "%PDF-"}}));
}
