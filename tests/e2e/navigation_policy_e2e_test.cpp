// The app windows' navigation policy in the real program: the main window
// keeps the app's own document, web and mail links go to the system's default
// handler (here a recorder registered as the desktop's browser and mail
// program), and the app's media scheme answers the app's own windows only.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <fstream>

#include "support/browser_stand_in.h"
#include "support/loopback_http_server.h"
#include "support/webdriver.h"

using nlohmann::json;
using halm::testing::AppUnderTest;
using halm::testing::install_recording_handler;
using halm::testing::LoopbackHttpServer;
using halm::testing::Session;
namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real click on a link placed over the top-left of the page; data-internal
// keeps the page's own link routing out of the way, so the shell decides.
void click_link(Session& s, const std::string& href, const std::string& target = "") {
  s.script(R"JS(
    document.getElementById('nav-probe')?.remove();
    const a = document.createElement('a');
    a.id = 'nav-probe'; a.href = arguments[0]; a.dataset.internal = 'true'; a.textContent = 'probe';
    if (arguments[1]) a.target = arguments[1];
    a.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:60px;z-index:2147483647;background:#ff0;display:block';
    document.body.appendChild(a);
  )JS",
           {href, target});
  s.pointer_click("#nav-probe");
}

template <class P>
bool eventually(P done, int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::vector<std::string> paths_of(const LoopbackHttpServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.requests()) out.push_back(r.value("path", ""));
  return out;
}

}  // namespace

TEST(NavigationPolicyEndToEnd, AppWindowsKeepTheAppAndLinksLeaveForTheDefaultHandler) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  const fs::path handed = install_recording_handler(app);
  // The foreign site: a page that tries to show a file of the profile through
  // the app's media scheme and reports what became of it.
  const fs::path probe = app.data_dir() / "probe.svg";
  write_text(probe, "<svg xmlns='http://www.w3.org/2000/svg' width='3' height='2'></svg>");
  const json asset_url = "asset://localhost" + probe.string();
  // A watched photo folder outside the profile is a part of the scope of its own.
  const fs::path watched = app.home().root() / "Pictures";
  fs::create_directories(watched);
  write_text(watched / "probe.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='5' height='4'></svg>");
  const json watched_url = "asset://localhost" + (watched / "probe.svg").string();
  const std::string page = "<!doctype html><img src=" + asset_url.dump() +
                           " onload=\"fetch('/asset-loaded')\" onerror=\"fetch('/asset-refused')\">"
                           "<img src=" + watched_url.dump() +
                           " onload=\"fetch('/watched-loaded')\" onerror=\"fetch('/watched-refused')\">";
  LoopbackHttpServer site(json({{"responses", json::array({{{"match", "/foreign"},
                                                              {"times", -1},
                                                              {"headers", {{"Content-Type", "text/html"}}},
                                                              {"body", page}}})}})
                              .dump(),
                          LoopbackHttpServer::Scheme::Http);
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  const std::string app_origin = "halm://localhost";
  auto main_origin = [&] { return s.script("return location.origin"); };
  auto handed_links = [&] { return read_text(handed); };

  // The app's own window loads the profile's file.
  EXPECT_EQ(s.async_script(R"JS(
    const done = arguments[arguments.length - 1];
    const img = new Image();
    img.onload = () => done('loaded ' + img.naturalWidth);
    img.onerror = () => done('refused');
    img.src = arguments[0];
  )JS",
                           {asset_url}),
            "loaded 3");

  // A watched folder joins the scope when it is added: the app's window reads
  // its files, by fetch too (the answer allows the app's origin), and draws
  // them on a canvas it can still read back.
  const char* kLoadRead = R"JS(
    const done = arguments[arguments.length - 1];
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = async () => {
      try {
        const c = document.createElement('canvas');
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        c.getContext('2d').drawImage(img, 0, 0);
        c.getContext('2d').getImageData(0, 0, 1, 1);
        const r = await fetch(arguments[0]);
        done('loaded ' + img.naturalWidth + ' read ' + r.status);
      } catch (e) { done('tainted ' + e.name); }
    };
    img.onerror = () => done('refused');
    img.src = arguments[0];
  )JS";
  EXPECT_EQ(s.async_script(kLoadRead, {watched_url}), "refused");
  ASSERT_TRUE(s.async_script(halm::testing::kInvoke, {"watched_dirs_add", {{"domain", "photos"}, {"abspath", watched.string()}, {"label", nullptr}}})
                  .contains("ok"));
  EXPECT_EQ(s.async_script(kLoadRead, {watched_url}), "loaded 5 read 200");

  // A script's own wandering goes nowhere: no request, no handler, no error page.
  // One at a time: a newer navigation would cancel one still on its way to the policy.
  const std::string refused_line = "[halm:window] main stays on the app: a http navigation was refused";
  s.script("location.href = arguments[0]", {site.url("/scripted")});
  ASSERT_TRUE(eventually([&] { return read_text(app.host_log()).find(refused_line) != std::string::npos; }))
      << read_text(app.host_log());
  s.script("location.href = 'file:///etc/hostname'");
  s.script("location.href = 'mailto:scripted@example.org'");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(main_origin(), app_origin);
  EXPECT_EQ(handed_links(), "");

  // Links the user follows: the web and mail ones leave for the default
  // handler, a file link stays refused; the window never leaves the app.
  click_link(s, site.url("/clicked?q=1"));
  ASSERT_TRUE(eventually([&] { return handed_links().find("/clicked") != std::string::npos; })) << handed_links();
  click_link(s, "file:///etc/hostname");
  click_link(s, "mailto:someone@example.org");
  ASSERT_TRUE(eventually([&] { return handed_links().find("mailto:") != std::string::npos; })) << handed_links();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(handed_links(), site.url("/clicked?q=1") + "\nmailto:someone@example.org\n");
  EXPECT_EQ(main_origin(), app_origin);
  EXPECT_EQ(paths_of(site), std::vector<std::string>{}) << "the foreign site saw halm's own window";
  EXPECT_EQ(s.script("return typeof window.__halmIpc"), "object");
  EXPECT_EQ(s.async_script(halm::testing::kInvoke, {"packs_route_active", json::object()}), json({{"ok", true}}));

  // A page opened in a new window is a foreign page: the media scheme refuses it.
  click_link(s, site.url("/foreign"), "_blank");
  ASSERT_TRUE(eventually([&] {
    auto p = paths_of(site);
    return std::find(p.begin(), p.end(), "/asset-loaded") != p.end() ||
           std::find(p.begin(), p.end(), "/asset-refused") != p.end();
  }, 300)) << json(paths_of(site)).dump();
  ASSERT_TRUE(eventually([&] { return paths_of(site).size() >= 3; }, 300)) << json(paths_of(site)).dump();
  auto seen = paths_of(site);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/asset-refused", "/foreign", "/watched-refused"}));
  EXPECT_EQ(main_origin(), app_origin);

  // Unwatched, the folder leaves the scope.
  ASSERT_TRUE(s.async_script(halm::testing::kInvoke, {"watched_dirs_remove", {{"domain", "photos"}, {"abspath", watched.string()}}}).contains("ok"));
  EXPECT_EQ(s.async_script(kLoadRead, {json(watched_url.get<std::string>() + "?again")}), "refused");
}
