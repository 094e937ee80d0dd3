// Sealed frames in the real window: a document served on its own URL runs its
// inline scripts under its own policy, inside a sandbox that cannot reach the
// app page, the bridge or the network; it is gone once closed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback_http_server.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Posts what the document inside the seal can reach to the top window.
std::string containment_probe(const std::string& fetch_url, const std::string& frame_url) {
  return R"HTML(<!doctype html><html><head><title>probe</title></head><body><p>Sealed text</p>
<script>
(async () => {
  const out = { probe: 'containment', href: location.href, origin: String(self.origin) };
  try { void parent.document.title; out.parentDocument = 'readable'; } catch (e) { out.parentDocument = 'threw'; }
  try { void top.document.title; out.topDocument = 'readable'; } catch (e) { out.topDocument = 'threw'; }
  try { out.topIpc = typeof top.__halmIpc; } catch (e) { out.topIpc = 'threw'; }
  out.ownIpc = typeof window.__halmIpc;
  try { out.fn = new Function('return 6 * 7')(); } catch (e) { out.fn = 'refused'; }
  try { await fetch(')HTML" + fetch_url + R"HTML('); out.fetch = 'reached'; } catch (e) { out.fetch = 'blocked'; }
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halm;
  if (!h) out.bridge = 'absent';
  else {
    // The shell answers "1<json>" for a call it ran, "0<error>" for one it refused.
    try { out.bridge = String(await h.postMessage(JSON.stringify({ t: 'guessed', cmd: 'list_popouts', args: {} }))); }
    catch (e) { out.bridge = 'threw ' + String(e && e.message || e); }
  }
  const f = document.createElement('iframe');
  f.src = ')HTML" + frame_url + R"HTML(';
  document.body.appendChild(f);
  setTimeout(() => top.postMessage(out, '*'), 800);
})();
</script></body></html>)HTML";
}

json wait_message(Session& s, int id, const std::string& probe) {
  for (int i = 0; i < 150; ++i) {
    json msgs = hook(s, "sealedProbeMessages", {id});
    if (msgs.contains("ok") && msgs["ok"].is_array())
      for (const auto& m : msgs["ok"])
        if (m.is_object() && m.value("probe", "") == probe) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

}  // namespace

TEST(SealedFramesEndToEnd, ArtifactRunsUnderItsOwnPolicyAndReachesNothingOutside) {
  LoopbackHttpServer srv("{}", LoopbackHttpServer::Scheme::Http);
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_test_bridge());

  // An artifact: inline script runs, eval is allowed, nothing outside is reachable.
  json mounted = hook(s, "sealedProbeMount", {containment_probe(srv.url("/leak"), srv.url("/framed")), json::array(), {{"artifact", true}}});
  ASSERT_TRUE(mounted.contains("ok")) << mounted.dump();
  const int id = mounted["ok"]["id"].get<int>();
  const std::string url = mounted["ok"]["url"].get<std::string>();
  EXPECT_TRUE(url.starts_with("halm-sealed://frame/")) << url;

  json out = wait_message(s, id, "containment");
  ASSERT_FALSE(out.is_null()) << "the sealed document's script never reported\n" << read_file(app.host_log());
  app.keep_screenshot("sealed-frame-probe");
  EXPECT_EQ(out["href"], "about:srcdoc") << out.dump();
  EXPECT_EQ(out["origin"], "null");
  EXPECT_EQ(out["parentDocument"], "threw");
  EXPECT_EQ(out["topDocument"], "threw");
  EXPECT_EQ(out["topIpc"], "threw");
  EXPECT_EQ(out["ownIpc"], "undefined");
  EXPECT_EQ(out["fn"], 42) << "artifacts compile code at run time (charts, CSV parsing)";
  EXPECT_EQ(out["fetch"], "blocked");
  const std::string bridge = out["bridge"].get<std::string>();
  EXPECT_TRUE(bridge == "absent" || bridge == "0the command bridge is not available to this page") << bridge;

  // A policy without eval (the importer's sandbox) refuses the Function constructor.
  json strict = hook(s, "sealedProbeMount", {containment_probe(srv.url("/leak2"), srv.url("/framed2")), json::array(), {{"artifact", false}}});
  ASSERT_TRUE(strict.contains("ok")) << strict.dump();
  json out2 = wait_message(s, strict["ok"]["id"].get<int>(), "containment");
  ASSERT_FALSE(out2.is_null());
  EXPECT_EQ(out2["fn"], "refused");
  // Neither the fetches nor the frames pointed at the loopback server got out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(srv.requests().empty()) << srv.requests().front().dump();

  // Closed, the URL serves nothing: a new frame on it runs no script.
  EXPECT_EQ(hook(s, "sealedProbeClose", {id}), json({{"ok", true}}));
  EXPECT_EQ(s.async_script(R"JS(
    const done = arguments[arguments.length - 1];
    let ran = false;
    window.addEventListener('message', (e) => { if (e.data && e.data.probe === 'containment') ran = true; });
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.src = arguments[0];
    document.body.appendChild(f);
    setTimeout(() => { f.remove(); done(ran ? 'ran again' : 'nothing ran'); }, 2500);
  )JS",
                           {url}),
            "nothing ran");
  // The core keeps the policy whole: a header-splitting one is refused.
  json refused = s.async_script(kInvoke, {"sealed_frame_open", {{"html", "<p>x</p>"}, {"policy", "default-src 'none'\r\nX: y"}}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("line break"), std::string::npos) << refused.dump();
}
