// Artifacts rendered as the artifact page renders them, in the real window:
// each runtime library is inlined and works under the artifact's policy
// (Vega-Lite and d3.csvParse compile code at run time), the reporter's
// messages settle a verdict, the render watch names each failure (a frame
// that never reports included), and a chart's capture is a real picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Builds a page whose inline script runs the check inside an async function, so a check can await
// a library. A throw, such as a missing global or a rejected await, is caught and sent as a failed
// report with its message, so the test sees the reason and not just silence. The report coerces
// its fields with !! and String(), so the reader can take ok as a bool whatever the check passed.
std::string doc(const std::string& body, const std::string& check) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head><body><h1>Runtime</h1>" + body +
         "<script>\nfunction report(ok, detail) { top.postMessage({ probe: 'runtime', ok: !!ok, detail: String(detail) }, '*'); }\n"
         "(async () => { try {\n" +
         check + "\n} catch (e) { report(false, 'threw: ' + (e && e.message || e)); } })();\n</script></body></html>";
}

// One library to try: id names the trace and forms the artifact's key, html is the full document
// that doc() built.
struct RuntimeCase {
  const char* id;
  std::string html;
};

// Polls the frame's messages up to 200 times with 100 ms between tries, so it gives up after 20
// seconds plus the time the hook calls take. Returns the first message whose probe field is
// "runtime" and skips other messages.
json wait_probe(Session& s, int id) {
  for (int i = 0; i < 200; ++i) {
    json msgs = hook(s, "sealedProbeMessages", {id});
    // An answer without an ok array counts as nothing received yet and is tried again, so a hook
    // error shows up only as a timeout.
    if (msgs.contains("ok") && msgs["ok"].is_array())
      for (const auto& m : msgs["ok"])
        if (m.is_object() && m.value("probe", "") == "runtime") return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Becomes a JSON null, which callers must check for before they read fields.
  return nullptr;
}

}  // namespace

TEST(ArtifactRenderEndToEnd, EveryRuntimePaintsAndACaptureIsARealPicture) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_test_bridge());

  // The order matters: the capture at the end of the test takes the chart document by its index,
  // 2. The chart check counts pixels with red above 150 and green below 90. The bar colour #c33 is
  // 204, 51, 51 and passes, while white fails on green and an unpainted pixel on red.
  const RuntimeCase cases[] = {
      {"three", doc("<div id=\"v\" style=\"height:200px\"></div>",
                    "const scene = new THREE.Scene(); scene.add(new THREE.Mesh(new THREE.BoxGeometry(1, 1, 1)));\n"
                    "report(scene.children.length === 1 && THREE.REVISION === '160', 'revision ' + THREE.REVISION);")},
      {"mermaid", doc("<pre class=\"mermaid\">graph TD; A-->B</pre>",
                      "mermaid.initialize({ startOnLoad: false }); await mermaid.run();\n"
                      "const n = document.querySelectorAll('.mermaid svg g').length; report(n > 0, n + ' groups');")},
      {"chartjs", doc("<canvas id=\"c\" width=\"400\" height=\"200\"></canvas>",
                      "new Chart(document.getElementById('c'), { type: 'bar', options: { animation: false },\n"
                      "  data: { labels: ['a', 'b'], datasets: [{ data: [3, 5], backgroundColor: '#c33' }] } });\n"
                      "const px = document.getElementById('c').getContext('2d').getImageData(0, 0, 400, 200).data;\n"
                      "let red = 0; for (let i = 0; i < px.length; i += 4) if (px[i] > 150 && px[i + 1] < 90) red++;\n"
                      "report(red > 100, red + ' red pixels');")},
      {"vega", doc("<div id=\"v\"></div>",
                   "await vegaEmbed('#v', { $schema: 'https://vega.github.io/schema/vega-lite/v5.json',\n"
                   "  data: { values: [{ a: 'x', b: 3 }, { a: 'y', b: 5 }] }, mark: 'bar',\n"
                   "  encoding: { x: { field: 'a', type: 'nominal' }, y: { field: 'b', type: 'quantitative' } } },\n"
                   "  { renderer: 'svg', actions: false });\n"
                   "const bars = document.querySelectorAll('#v svg path.mark-rect, #v svg .mark-rect path').length;\n"
                   "report(bars >= 1, bars + ' bar paths');")},
      {"d3", doc("<svg id=\"g\" width=\"100\" height=\"100\"></svg>",
                 "const rows = d3.csvParse('name,value\\nx,1\\ny,2');\n"
                 "d3.select('#g').selectAll('circle').data(rows).enter().append('circle').attr('r', (d) => +d.value * 10).attr('cx', 50).attr('cy', 50);\n"
                 "report(rows.length === 2 && document.querySelectorAll('#g circle').length === 2, rows.length + ' rows');")},
      {"anime", doc("<div id=\"box\" style=\"width:20px;height:20px;background:#36c\"></div>",
                    "const a = anime({ targets: '#box', translateX: 50, duration: 10, easing: 'linear' }); await a.finished;\n"
                    "report(document.getElementById('box').style.transform.includes('50px'), document.getElementById('box').style.transform);")},
      {"marked", doc("<div id=\"m\"></div>",
                     "document.getElementById('m').innerHTML = marked.parse('# Hello\\n\\n*world*');\n"
                     "report(!!document.querySelector('#m h1') && !!document.querySelector('#m em'), document.getElementById('m').innerHTML);")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string artifact = std::string("art-") + c.id;
    json mounted = hook(s, "artifactRenderProbe", {artifact, c.html});
    ASSERT_TRUE(mounted.contains("ok")) << mounted.dump();
    // The number identifies the mounted frame for reading messages and closing, while the status
    // is looked up by the artifact's string key.
    const int id = mounted["ok"]["id"].get<int>();
    json out = wait_probe(s, id);
    // A fatal assertion, because the next line would read a field of null. It ends the whole test,
    // so the remaining libraries are not tried.
    ASSERT_FALSE(out.is_null()) << "no report from the frame\n" << read_file(app.host_log());
    EXPECT_TRUE(out["ok"].get<bool>()) << out.dump();
    json st = hook(s, "artifactStatus", {artifact});
    EXPECT_EQ(st["ok"]["status"], "painted") << st.dump();
    // The id is a plain C string, so it is wrapped to compare the text and not the pointers.
    if (std::string(c.id) == "vega") app.keep_screenshot("artifact-vega-lite");
    hook(s, "sealedProbeClose", {id});
  }

  // A document that throws is errored, with the script's message in the verdict.
  json bad = hook(s, "artifactRenderProbe", {"art-bad", "<!doctype html><html><body><p>x</p><script>null.boom()</script></body></html>"});
  ASSERT_TRUE(bad.contains("ok"));
  // The status is read once with no wait, so this relies on the verdict being settled by the time
  // the mount hook has answered.
  json st = hook(s, "artifactStatus", {"art-bad"});
  EXPECT_EQ(st["ok"]["status"], "errored") << st.dump();
  // Only the fixed wording is matched, since the text after it is the script engine's own message.
  EXPECT_NE(st["ok"]["verdict"].get<std::string>().find("It rendered, and script error: "), std::string::npos) << st.dump();
  hook(s, "sealedProbeClose", {bad["ok"]["id"]});

  // A document with an empty body is blank, and its verdict says it painted nothing.
  json blank = hook(s, "artifactRenderProbe", {"art-blank", "<!doctype html><html><head><title>nothing</title></head><body></body></html>"});
  ASSERT_TRUE(blank.contains("ok"));
  json bst = hook(s, "artifactStatus", {"art-blank"});
  EXPECT_EQ(bst["ok"]["status"], "blank") << bst.dump();
  // Searching backwards from position 0 can match only at the start, so the verdict must begin
  // with this sentence.
  EXPECT_EQ(bst["ok"]["verdict"].get<std::string>().rfind("It rendered and PAINTED NOTHING: the body is empty.", 0), 0u) << bst.dump();
  hook(s, "sealedProbeClose", {blank["ok"]["id"]});

  // The render watch in a sealed frame names each way a document fails, a frame that never reports included.
  struct WatchCase {
    const char* name;
    const char* html;
    // Passed on to the probe; the one case with false is the one expected to end in a timeout.
    bool watched;
    const char* failure;  // "" when the document came up and showed something
  };
  const WatchCase watch_cases[] = {
      {"shown", "<p>Tide at 06:10</p>", true, ""},
      {"script error", "<p>x</p><script>null.boom()</script>", true, "script-error"},
      {"empty", "<div></div>", true, "empty"},
      {"never reports", "<p>no watch script here</p>", false, "timeout"},
  };
  for (const auto& w : watch_cases) {
    json out = hook(s, "artifactWatchProbe", {w.html, w.watched, 1500});
    ASSERT_TRUE(out.contains("ok")) << w.name << out.dump();
    // The kinds are gathered in order and compared as a whole list, so a second or repeated
    // failure fails the case even when the expected one is present.
    std::vector<std::string> kinds;
    for (const auto& f : out["ok"]["failures"]) kinds.push_back(f["kind"].get<std::string>());
    // With no failure expected, an empty list is not enough: ready must also be set, or a frame
    // that said nothing would pass.
    if (std::string(w.failure).empty())
      EXPECT_TRUE(kinds.empty() && !out["ok"]["ready"].is_null()) << w.name << out.dump();
    else
      EXPECT_EQ(kinds, std::vector<std::string>{w.failure}) << w.name << out.dump();
  }

  // A chart's capture decodes as a PNG and is not blank.
  json cap = hook(s, "artifactCapture", {cases[2].html, {{"w", 640}, {"h", 400}}, 60000});
  ASSERT_TRUE(cap.contains("ok")) << cap.dump();
  // The outer ok is the hook's answer and the inner one the capture's own result, so both are
  // checked before the picture is read.
  ASSERT_TRUE(cap["ok"]["ok"].get<bool>()) << cap.dump();
  // The last argument is the callback that ends the script, and both image handlers call it, so
  // undecodable data gives an error object. The alpha test keeps transparent pixels, which read as
  // 0, 0, 0, 0, out of the dark count. That count only appears in failure output.
  json pixels = s.async_script(R"JS(
    const done = arguments[arguments.length - 1];
    const img = new Image();
    img.onload = () => {
      const c = document.createElement('canvas'); c.width = img.width; c.height = img.height;
      const g = c.getContext('2d'); g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, c.width, c.height).data;
      let red = 0, dark = 0;
      for (let i = 0; i < px.length; i += 4) {
        if (px[i] > 150 && px[i + 1] < 90 && px[i + 3] > 0) red++;
        if (px[i] < 80 && px[i + 1] < 80 && px[i + 2] < 80 && px[i + 3] > 0) dark++;
      }
      done({ w: img.width, h: img.height, red, dark });
    };
    img.onerror = () => done({ error: 'not decodable' });
    img.src = 'data:image/png;base64,' + arguments[0];
  )JS",
                               {cap["ok"]["pngBase64"]});
  EXPECT_FALSE(pixels.contains("error")) << pixels.dump();
  // Written only when the variable is set and not empty. The file holds the base64 text, not PNG
  // bytes, and the directory must already exist because the stream does not create it.
  if (const char* dir = std::getenv("HALM_E2E_SHOTS_DIR"); dir && *dir)
    std::ofstream(std::string(dir) + "/artifact-capture.png.b64") << cap["ok"]["pngBase64"].get<std::string>();
  EXPECT_GT(pixels.value("w", 0), 0) << pixels.dump();
  // The bars' red has to survive the capture; an all-white or fully transparent picture of the
  // right size would count 0.
  EXPECT_GT(pixels.value("red", 0), 100) << pixels.dump();
}
