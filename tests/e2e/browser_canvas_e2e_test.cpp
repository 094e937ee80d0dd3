// The browser canvas in the real window: a page of a loopback site shows in a
// tab view of its own (no bridge there, no way into the app's pages or files,
// the main window keeps its own), reader mode shows its article, the AI panel
// summarises and answers through the scripted model (and refuses a private
// tab, whose reader still works), the prompt bar's navigator switches tabs or
// lets the prompt go on, a finished sign-in reloads its tab, and a page that
// cannot load says so.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/xkeys.h"
#include "support/agent_script.h"
#include "support/browser_stand_in.h"
#include "support/files.h"
#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/webdriver.h"

using nlohmann::json;
using halm::testing::AppUnderTest;
using halm::testing::deliver;
using halm::testing::FakeServices;
using halm::testing::LoopbackHttpServer;
using halm::testing::Session;

namespace {

std::string article_page() {
  std::string paras;
  for (int i = 0; i < 12; ++i)
    paras += "<p>Tides rise and fall twice a day because the moon and the sun pull on the oceans, and the earth turns "
             "beneath the bulges of water they raise. Paragraph " + std::to_string(i) + ".</p>";
  return "<!doctype html><html><head><meta charset=utf-8><title>Tides Explained</title></head><body>"
         "<nav><a href='/other' style='display:block;width:300px;height:40px;background:#ffd'>Elsewhere</a></nav><article><h1>Tides Explained</h1><p class=byline>By Ada Sea</p>" +
         paras +
         // The canary: a script of the article calls home saying where it ran. In
         // the site's own tab it runs; in the reader it must not.
         "<p><img src='/missing.png' onerror=\"fetch('/canary/' + (location.origin === 'null' ? 'reader' : 'page'))\">"
         "<a href=\"javascript:fetch('/canary/link')\">a link that is a script</a></p>"
         "</article><script>fetch('/probe/' + typeof window.__halmIpc + '/' + typeof window.webkit?.messageHandlers?.halm);"
         "</script></body></html>";
}

std::vector<std::string> paths_of(const LoopbackHttpServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.requests()) out.push_back(r.value("path", ""));
  return out;
}

std::string garden_page() {
  return "<!doctype html><html><head><meta charset=utf-8><title>Garden Notes</title></head><body><h1>Garden Notes</h1>"
         "<p>Sow beans in spring after the last frost, and water them in the evening.</p></body></html>";
}

bool has_path(const LoopbackHttpServer& srv, const std::string& p) {
  auto v = paths_of(srv);
  return std::find(v.begin(), v.end(), p) != v.end();
}

std::size_t count_path(const LoopbackHttpServer& srv, const std::string& p) {
  auto v = paths_of(srv);
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), p));
}

// A page that tries every way into the app it can think of and reports each
// outcome to its own server: the bridge, the app's pages in a frame, a file of
// the profile through the app's media scheme, a file: frame and a file: window.
// A refused frame has no document at all or stays on its first, empty one
// (readable from here); a loaded one would be another origin, whose address
// cannot be read.
std::string probes_page(const std::string& asset_url) {
  return "<!doctype html><html><head><meta charset=utf-8><title>Probes</title></head><body><h1>Probes</h1>"
         "<iframe id=app src='halm://localhost/'></iframe><iframe id=file src='file:///etc/hostname'></iframe>"
         "<img src='" + asset_url + "' onload=\"fetch('/report/asset/loaded')\" onerror=\"fetch('/report/asset/refused')\">"
         "<script>"
         "fetch('/report/bridge/' + typeof window.__halmIpc + '/' + typeof window.webkit?.messageHandlers?.halm);"
         "let w = null; try { w = window.open('file:///etc/hostname'); } catch (e) {}"
         "fetch('/report/window/' + (w ? 'opened' : 'refused'));"
         "setTimeout(() => { for (const id of ['app', 'file']) { let where = 'refused'; const w = document.getElementById(id).contentWindow;"
         "  try { if (w && w.location.href !== 'about:blank') where = 'elsewhere'; } catch (e) { where = 'loaded'; }"
         "  fetch('/report/frame-' + id + '/' + where); } }, 2500);"
         "</script></body></html>";
}

}  // namespace

TEST(BrowserCanvasEndToEnd, TabViewsReaderModeAndFailedLoads) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  const auto handed = halm::testing::install_recording_handler(app);
  // A file of the profile that the app's own windows may show.
  const auto secret = app.data_dir() / "probe.svg";
  halm::testing::write_file(secret, "<svg xmlns='http://www.w3.org/2000/svg' width='3' height='2'></svg>");
  // The sign-in: the site sends the sign-in window to a provider on another
  // host, which sends it back to the site's host.
  LoopbackHttpServer back(R"({"default": {"status": 200, "headers": {"Content-Type": "text/html"}, "body": "<p>signed in</p>"}})",
                          LoopbackHttpServer::Scheme::Http, "127.0.0.2");
  LoopbackHttpServer provider(json({{"default", {{"status", 302}, {"headers", {{"Location", back.url("/signed-in")}}}}}}).dump(),
                              LoopbackHttpServer::Scheme::Http, "127.0.0.1");
  const json html = {{"Content-Type", "text/html; charset=utf-8"}};
  const std::string account = "<!doctype html><title>Account</title><h1>Your account</h1><p>Signed out.</p>";
  const std::string signed_in = "<!doctype html><title>Account</title><h1>Your account</h1><p>Signed in as Ada.</p>";
  // The reader's fetch reaches the public web only; the one loopback address it
  // may use in test mode is this site's.
  LoopbackHttpServer site(json({{"responses", json::array({{{"match", "/probes"}, {"times", -1}, {"headers", html},
                                                              {"body", probes_page("asset://localhost" + secret.string())}},
                                                             // The tab's load, the sign-in window's (sent away), the reload.
                                                             {{"match", "/account"}, {"times", 1}, {"headers", html}, {"body", account}},
                                                             {{"match", "/account"}, {"times", 1}, {"status", 302},
                                                              {"headers", {{"Location", provider.url("/authorize")}}}},
                                                             {{"match", "/account"}, {"times", -1}, {"headers", html}, {"body", signed_in}},
                                                             {{"match", "/article"},
                                                              {"times", -1},
                                                              {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                                                              {"body", article_page()}},
                                                             {{"match", "/garden"},
                                                              {"times", -1},
                                                              {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                                                              {"body", garden_page()}}})}})
                              .dump(),
                          LoopbackHttpServer::Scheme::Http, "127.0.0.2");
  FakeServices fakes({"--hub", "--remote", "hub"});
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_workspace());
  use_fake_hub(s, fakes);

  // The bridge answers test events once it has asked the core for test mode.
  ASSERT_TRUE(s.wait_for("return window.__halmTest.snapshot().tabCount === null", true));

  // "show web" in the prompt bar opens the canvas.
  ASSERT_TRUE(s.wait_for("return document.body.dataset.quorinReady || ''", "true"));
  const json shown = halm::testing::hook(s, "routePrompt", json::array({"show web"}));
  EXPECT_EQ(shown["ok"]["actionId"], "browser.open") << shown.dump();
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=browser-canvas]')", true)) << shown.dump();
  EXPECT_TRUE(s.wait_for("return window.__halmTest.snapshot().tabCount", 1)) << shown.dump();

  deliver(s, "test:browser:setup", {{"urls", json::array({site.url("/article")})}});
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=browser-canvas]')", true)) << "no browser canvas";
  ASSERT_TRUE(app.wait_log("[halm:browser] tab view browser_tab_test-tab-")) << halm::testing::read_file(app.host_log());
  // The page loaded in the tab view, with nothing of the app's bridge in it.
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.browser-tab.active') || {}).textContent || ''", "Tides Explained"))
      << s.text("return (document.querySelector('.browser-tab.active') || {}).textContent || ''");
  for (int i = 0; i < 100 && !has_path(site, "/probe/undefined/undefined"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(has_path(site, "/probe/undefined/undefined")) << json(paths_of(site)).dump();
  EXPECT_EQ(s.script("return typeof window.__halmIpc"), "object");
  EXPECT_EQ(s.script("return location.origin"), "halm://localhost");
  EXPECT_EQ(s.script("return window.__halmTest.snapshot().tabCount"), 1);
  app.keep_screenshot("browser-tab-view");

  // Reader mode: the article of the same address, fetched, in the protected frame.
  s.script("[...document.querySelectorAll('.browser-toolbar button')].find((b) => b.textContent.includes('READER')).click()");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-testid=browser-reader] h1') || {}).textContent || ''", "Tides Explained"))
      << halm::testing::toasts(s);
  EXPECT_EQ(s.script("return document.querySelector('.browser-reader-bar span').textContent"), "READER \u00b7 OPEN");
  EXPECT_EQ(s.script("return document.querySelector('[data-testid=browser-reader] iframe').getAttribute('sandbox')"), "allow-scripts");
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=browser-reader] iframe').offsetHeight > 200", true))
      << "the article's frame never grew to its text";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(has_path(site, "/canary/page")) << "the canary never ran in the site's own tab: " << json(paths_of(site)).dump();
  EXPECT_FALSE(has_path(site, "/canary/reader")) << "a script of the article ran in the reader";
  EXPECT_EQ(s.script("return document.querySelector('[data-testid=browser-reader] iframe').contentDocument === null"), true)
      << "the reader's frame is reachable from the app: its origin is not opaque";
  app.keep_screenshot("browser-reader");
  s.script("[...document.querySelectorAll('.browser-reader-bar button')].find((b) => b.textContent.includes('Exit')).click()");
  ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=browser-reader]')", true));

  // A link clicked in the page (a real click of the X server) stays in its tab:
  // the site sees the request, the tab follows, the system's browser hears nothing.
  // The view shows again at the next layout pass after the reader closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const json at = s.script(R"JS(
    const r = document.querySelector('[data-testid=browser-body]').getBoundingClientRect();
    return [Math.round(r.left + 100), Math.round(r.top + 24), window.outerHeight - window.innerHeight];
  )JS");
  ASSERT_TRUE(halm::testing::click_at(app.display(), at[0].get<int>(), at[1].get<int>() + at[2].get<int>(), 1));
  for (int i = 0; i < 100 && !has_path(site, "/other"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(has_path(site, "/other")) << json(paths_of(site)).dump();
  EXPECT_TRUE(s.wait_for("return window.__halmTest.snapshot().pageContent.tabs[0].url.endsWith('/other')", true))
      << s.script("return JSON.stringify(window.__halmTest.snapshot().pageContent)").dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(halm::testing::read_file(handed), "");
  EXPECT_EQ(s.script("return location.origin"), "halm://localhost");

  // The page in a tab view cannot reach the app: no bridge, no app page in a
  // frame, no file of the profile, no file: frame or window.
  deliver(s, "test:browser:navigate-active", {{"url", site.url("/probes")}});
  const std::vector<std::string> reports = {"/report/bridge/undefined/undefined", "/report/asset/refused", "/report/window/refused",
                                            "/report/frame-app/refused", "/report/frame-file/refused"};
  auto reported = [&] {
    std::vector<std::string> got;
    for (const auto& p : paths_of(site))
      if (p.starts_with("/report/")) got.push_back(p);
    return got;
  };
  for (int i = 0; i < 150 && reported().size() < reports.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    auto got = reported();
    std::sort(got.begin(), got.end());
    auto want = reports;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << json(paths_of(site)).dump();
  }
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.browser-tab.active') || {}).textContent || ''", "Probes"));
  EXPECT_EQ(halm::testing::read_file(handed), "") << "a refused window went to the system's handler";
  EXPECT_EQ(s.script("return typeof window.__halmIpc"), "object");
  EXPECT_EQ(s.script("return location.origin"), "halm://localhost");
  // The chrome the tab view must leave free, as the test snapshot reports it.
  EXPECT_EQ(s.script("const r = window.__halmTest.snapshot().elementRects.find((e) => e.selector === '.browser-url'); "
                     "return r.found && r.rect.visible && r.rect.w > 100"),
            true);
  app.keep_screenshot("browser-probes");

  // Two tabs; the prompt bar's navigator, asked by a scripted model, switches
  // to the one the user named.
  deliver(s, "test:browser:setup", {{"urls", json::array({site.url("/garden"), site.url("/article")})}});
  const char* titles = "return window.__halmTest.snapshot().pageContent.tabs.map((t) => t.title).join('|')";
  ASSERT_TRUE(s.wait_for(titles, "Garden Notes|Tides Explained")) << s.text(titles);
  const std::string tides_id = s.text("return window.__halmTest.snapshot().pageContent.tabs[1].id");
  halm::testing::script_sse(fakes, halm::testing::reply("```json\n{\"action\": \"switch\", \"tabId\": \"" + tides_id + "\", \"reason\": \"its title\"}\n```"));
  deliver(s, "test:prompt:type", {{"prompt", "go to the tides page"}, {"enter", true}});
  EXPECT_TRUE(s.wait_for("return window.__halmTest.snapshot().pageContent.activeTabId", tides_id))
      << s.script("return JSON.stringify(window.__halmTest.snapshot().pageContent)").dump();
  {
    const json bodies = halm::testing::infer_bodies(fakes);
    ASSERT_EQ(bodies.size(), 1u) << bodies.dump();
    EXPECT_EQ(bodies[0]["max_tokens"], 512) << bodies[0].dump();
    const std::string asked = bodies[0]["messages"].dump();
    EXPECT_NE(asked.find("User said: \\\"go to the tides page\\\""), std::string::npos) << asked;
    EXPECT_NE(asked.find("tabId: " + tides_id), std::string::npos) << asked;
  }

  // "none" from the navigator: the prompt goes on to the usual routing, which
  // opens the playground by its own pattern (no second model call).
  halm::testing::script_sse(fakes, halm::testing::reply("{\"action\": \"none\", \"reason\": \"not a tab or a page\"}"));
  deliver(s, "test:prompt:type", {{"prompt", "open the playground"}, {"enter", true}});
  EXPECT_TRUE(s.wait_for("return window.__halmTest.snapshot().canvasType", "playground"))
      << s.script("return JSON.stringify(window.__halmTest.snapshot().promptCanvas)").dump();
  EXPECT_EQ(halm::testing::infer_bodies(fakes).size(), 2u);
  // The canvas lets go of its tabs when it unmounts, which React does after
  // the frame that shows the new canvas.
  EXPECT_TRUE(s.wait_for("return window.__halmTest.snapshot().tabCount === null", true))
      << s.script("return window.__halmTest.snapshot().tabCount").dump();
  deliver(s, "test:browser:open", json::object());
  ASSERT_TRUE(s.wait_for("return window.__halmTest.snapshot().pageContent.activeTabId", tides_id));

  // The AI panel summarises the page through the model; the answer shows as text.
  halm::testing::script_sse(fakes, halm::testing::reply("TL;DR: the moon pulls the tides. <b>twice</b> a day"));
  s.script("[...document.querySelectorAll('.browser-toolbar button')].find((b) => b.textContent.includes('AI')).click()");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.browser-ai header') || {}).textContent || ''", "AI \u00b7 OPEN"));
  s.script("[...document.querySelectorAll('.browser-ai button')].find((b) => b.textContent === 'Summarise this page').click()");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.browser-ai .browser-ai-answer') || {}).textContent || ''",
                         "TL;DR: the moon pulls the tides. <b>twice</b> a day"))
      << s.text("return document.querySelector('.browser-ai').textContent");
  EXPECT_EQ(s.script("return document.querySelector('.browser-ai .browser-ai-answer b')"), nullptr);
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.browser-ai button')].some((b) => b.textContent === 'Re-summarise')", true));
  {
    const json bodies = halm::testing::infer_bodies(fakes);
    ASSERT_EQ(bodies.size(), 3u) << bodies.dump();
    const std::string asked = bodies[2]["messages"].dump();
    EXPECT_NE(asked.find("Tides rise and fall twice a day"), std::string::npos) << asked;
    EXPECT_NE(asked.find("<page>"), std::string::npos) << asked;
  }

  // "Ask about this page": the question and the page go to the model, the answer shows.
  halm::testing::script_sse(fakes, halm::testing::reply("Twice a day, pulled by the moon and the sun."));
  s.script(R"JS(
    const q = document.querySelector('.browser-ai textarea');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(q, 'How often do tides rise?');
    q.dispatchEvent(new Event('input', { bubbles: true }));
  )JS");
  ASSERT_TRUE(s.wait_for("return document.querySelector('.browser-ai textarea').value", "How often do tides rise?"));
  s.script("[...document.querySelectorAll('.browser-ai button')].find((b) => b.textContent === 'Ask').click()");
  ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.browser-ai .browser-ai-answer')].map((a) => a.textContent).join('|')",
                         "TL;DR: the moon pulls the tides. <b>twice</b> a day|Twice a day, pulled by the moon and the sun."))
      << s.text("return document.querySelector('.browser-ai').textContent");
  {
    const json bodies = halm::testing::infer_bodies(fakes);
    ASSERT_EQ(bodies.size(), 4u) << bodies.dump();
    const std::string asked = bodies[3]["messages"].dump();
    EXPECT_NE(asked.find("How often do tides rise?"), std::string::npos) << asked;
    EXPECT_NE(asked.find("Page: \\\"Tides Explained\\\" (" + site.url("/article") + ")"), std::string::npos) << asked;
    EXPECT_NE(asked.find("Tides rise and fall twice a day"), std::string::npos) << asked;
  }
  EXPECT_EQ(s.script("return window.__halmTest.snapshot().aiPanel.answer"), "Twice a day, pulled by the moon and the sun.");
  app.keep_screenshot("browser-ai-panel");

  // Made private, the tab's panel refuses, and no model hears of the page;
  // reader mode still works, without the hub upgrade.
  s.script("document.querySelector('.browser-privacy').click()");
  EXPECT_TRUE(s.wait_for("const a = document.querySelector('.browser-ai'); return !!a && a.querySelector('header').textContent === 'AI \u00b7 PRIVATE' && "
                         "a.textContent.includes('PRIVATE mode is on for this tab. AI cannot read the page. Toggle the privacy badge to OPEN to enable.') && "
                         "!a.querySelector('.browser-ai-answer')",
                         true))
      << s.text("return (document.querySelector('.browser-ai') || {}).textContent || ''");
  EXPECT_EQ(s.script("return window.__halmTest.snapshot().pageContent.tabs[1].privacy"), "private");
  s.script("[...document.querySelectorAll('.browser-toolbar button')].find((b) => b.textContent.includes('READER')).click()");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.browser-reader-bar span') || {}).textContent || ''", "READER \u00b7 PRIVATE (no Zanu upgrade)"))
      << halm::testing::toasts(s);
  EXPECT_TRUE(s.wait_for("return (document.querySelector('[data-testid=browser-reader] h1') || {}).textContent || ''", "Tides Explained"));
  app.keep_screenshot("browser-private-reader");
  s.script("[...document.querySelectorAll('.browser-reader-bar button')].find((b) => b.textContent.includes('Exit')).click()");
  ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=browser-reader]')", true));
  EXPECT_EQ(halm::testing::infer_bodies(fakes).size(), 4u);
  s.script("[...document.querySelectorAll('.browser-toolbar button')].find((b) => b.textContent.includes('AI')).click()");
  ASSERT_TRUE(s.wait_for("return !document.querySelector('.browser-ai')", true));

  // Sign-in: the sign-in window leaves the site for the provider and comes back;
  // then the tab reloads and shows the signed-in session.
  deliver(s, "test:browser:navigate-active", {{"url", site.url("/account")}});
  ASSERT_TRUE(s.wait_for("return window.__halmTest.snapshot().pageContent.tabs[1].title", "Account"))
      << s.script("return JSON.stringify(window.__halmTest.snapshot().pageContent)").dump();
  ASSERT_EQ(count_path(site, "/account"), 1u) << json(paths_of(site)).dump();
  s.script("[...document.querySelectorAll('.browser-toolbar button')].find((b) => b.textContent.includes('SIGN IN')).click()");
  for (int i = 0; i < 150 && count_path(site, "/account") < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(paths_of(provider), std::vector<std::string>{"/authorize"});
  EXPECT_TRUE(has_path(back, "/signed-in")) << json(paths_of(back)).dump();
  EXPECT_EQ(count_path(site, "/account"), 3u) << "the tab did not reload after the sign-in: " << json(paths_of(site)).dump();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the sign-in window closes 1.2 s after it is done
  app.keep_screenshot("browser-after-sign-in");
  EXPECT_EQ(s.script("return location.origin"), "halm://localhost");

  // A typed address of another scheme never reaches a tab.
  s.script(R"JS(
    const i = document.querySelector('.browser-url');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(i, 'file:///etc/passwd');
    i.dispatchEvent(new Event('input', { bubbles: true }));
    i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  )JS");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.browser-address-error') || {}).textContent || ''",
                         "Only web addresses (http or https) open in a tab."));

  // A page that cannot load: nothing listens on this port.
  const int closed = halm::testing::free_port();
  deliver(s, "test:browser:navigate-active", {{"url", "http://127.0.0.2:" + std::to_string(closed) + "/gone"}});
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.browser-error h2') || {}).textContent || ''", "This page didn\u2019t load"))
      << s.script("return JSON.stringify(window.__halmTest.snapshot().pageContent)").dump();
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.browser-error button')].map((b) => b.textContent).join(',')", "Retry,New tab"));
  app.keep_screenshot("browser-load-failed");
  EXPECT_EQ(s.script("return typeof window.__halmIpc"), "object");

  // Offline: no view is made and the site hears nothing.
  ASSERT_TRUE(s.async_script(halm::testing::kInvoke, {"set_network_mode", {{"mode", "offline"}}}).contains("ok"));
  deliver(s, "test:browser:new-tab", json::object());
  deliver(s, "test:browser:navigate-active", {{"url", site.url("/offline-probe")}});
  ASSERT_TRUE(s.wait_for("return window.__halmTest.snapshot().pageContent.tabs.some((t) => t.url.endsWith('/offline-probe'))", true));
  // The page may not ask at all, or the core refuses it: either way no view opens.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(has_path(site, "/offline-probe")) << json(paths_of(site)).dump();
  const std::string log = halm::testing::read_file(app.host_log());
  EXPECT_EQ(log.find("/offline-probe\n"), std::string::npos) << log;
}

// The Browser as a user who does not know its name finds it: Ctrl+K, "brows", Enter opens it; its page
// in the rail has the browser's glyph, and Forward leads nowhere before there is anything ahead.
TEST(BrowserCanvasEndToEnd, FoundFromThePaletteWithItsOwnGlyph) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  ASSERT_TRUE(halm::testing::press_chord(app.display(), {"Control_L"}, "k"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.overlay[aria-label=\"Command palette\"]')", true));
  s->send_keys(s->find(".overlay[aria-label=\"Command palette\"] input"), "brows");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.palette button')].map((b) => b.textContent).join('|')", "Open Browser"));
  ASSERT_TRUE(halm::testing::press_chord(app.display(), {}, "Return"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.browser-toolbar')", true, 100));
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.page-rail .page.on .kind')].map((k) => k.textContent).join('')", "⊕"));
  EXPECT_TRUE(s->script("return document.querySelector('.browser-toolbar button[aria-label=\"Forward\"]').disabled").get<bool>());
  app.keep_screenshot("browser-from-palette");
}
