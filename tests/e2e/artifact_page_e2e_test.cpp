// Artifact pages and their embeds in the real window: a kept artifact opens
// as a page whose Network chip lists the hosts it references and grants one;
// a document embeds it live in a sealed frame; a drag on the corner stores a
// whole percent; deleting the artifact leaves a placeholder whose Restore
// brings the page and the live embed back and Detach makes a private copy; a
// zoomed embed pans; pasted embeds link or copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/base64.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kArtifact = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Rainfall</title>
<style>body{font:15px system-ui;margin:24px;color:#223}h1{margin:0 0 12px}</style></head><body>
<h1>Lisbon rainfall</h1><p>Monthly totals in millimetres. <img src="https://images.example.com/cloud.png" alt="cloud" width="24"></p>
<canvas id="c" width="640" height="260"></canvas>
<script>new Chart(document.getElementById('c'), { type: 'bar', options: { animation: false },
  data: { labels: ['Jan','Feb','Mar','Apr','May','Jun'], datasets: [{ label: 'mm', data: [99, 88, 69, 62, 43, 11], backgroundColor: '#3b82c4' }] } });</script>
</body></html>)HTML";

}  // namespace

TEST(ArtifactPageEndToEnd, NetworkGrantsEmbedsResizeAndRestore) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_workspace());
  const std::string doc_page = s.open_first_doc();

  // The rail's Artifact entry shows the start screen.
  s.script("document.querySelector('button.rail-item[aria-label=\"Artifact\"]').click()");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.artifact-start h2') || {}).textContent || ''", "Make an artifact"));
  app.keep_screenshot("artifact-start-screen");

  json kept = hook(s, "artifactKeep", {kArtifact, "  Lisbon   rainfall  "});
  ASSERT_TRUE(kept.contains("ok") && kept["ok"]["ok"].get<bool>()) << kept.dump();
  const std::string art = kept["ok"]["packId"].get<std::string>();

  // The page: the chip says the network is blocked and offers the referenced host.
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.artifact-network-chip') || {}).textContent || ''", "Network blocked"));
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.artifact-frame') || {}).getAttribute && document.querySelector('.artifact-frame').getAttribute('src').startsWith('halm-sealed://frame/')", true));
  s.pointer_click(".artifact-network-chip");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.artifact-network-popover')", true));
  EXPECT_EQ(s.text("return document.querySelector('.artifact-network-popover .artifact-hosts code').textContent"), "images.example.com");
  app.keep_screenshot("artifact-page-network-chip");
  s.pointer_click(".artifact-network-popover .artifact-hosts button");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.artifact-network-chip').textContent", "Network · 1 allowed"));
  json content = hook(s, "artifactContent", {art});
  EXPECT_EQ(content["ok"]["allowedDomains"], json::array({"images.example.com"})) << content.dump();
  EXPECT_EQ(content["ok"]["origin"], "user");

  // A document embeds it live.
  json embed_doc = {{"type", "doc"},
                    {"content",
                     {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "The chart below is live."}}}}},
                      {{"type", "artifactEmbed"}, {"attrs", {{"packRef", art}}}}}}};
  json wrote = hook(s, "docWriteInRun", {doc_page, embed_doc});
  ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
  hook(s, "navigateTo", {doc_page});
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.doc-artifact-embed iframe[src^=\"halm-sealed://frame/\"]')", true))
      << s.text("return document.body.innerHTML.slice(0, 3000)");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.doc-artifact-embed .embed-caption').textContent", "Lisbon rainfall"));
  app.keep_screenshot("document-with-artifact-embed");

  // Exported as a PDF, the embed is a picture of the artifact, not its title.
  // The capture's limit is the test's own, so a loaded machine does not turn the picture check into a timing test.
  hook(s, "artifactExportCaptureLimit", {60000});
  json pdf = hook(s, "docioExportPage", {"pdf"});
  ASSERT_TRUE(pdf.contains("ok") && pdf["ok"].contains("base64")) << pdf.dump();
  TempDir tmp("artifact-pdf");
  write_file(tmp.path() / "embed.pdf", halm::base64::decode(pdf["ok"]["base64"].get<std::string>()).value());
  auto images = run_tool({"pdfimages", "-list", (tmp.path() / "embed.pdf").string()});
  EXPECT_EQ(images.status, 0) << images.out;
  // Two header lines, then one row per picture.
  EXPECT_GE(std::count(images.out.begin(), images.out.end(), '\n'), 3) << images.out;
  auto text = run_tool({"pdftotext", (tmp.path() / "embed.pdf").string(), "-"});
  EXPECT_EQ(text.out.find("render unavailable"), std::string::npos)
      << text.out;

  // Dragging the corner stores a whole percent.
  json grip = s.find(".doc-artifact-embed .embed-resize");
  json origin = grip.contains("value") ? grip["value"] : grip;
  s.actions(json::array({{{"type", "pointer"},
                          {"id", "mouse"},
                          {"parameters", {{"pointerType", "mouse"}}},
                          {"actions", json::array({{{"type", "pointerMove"}, {"origin", origin}, {"x", 0}, {"y", 0}},
                                                   {{"type", "pointerDown"}, {"button", 0}},
                                                   {{"type", "pointerMove"}, {"origin", "pointer"}, {"x", -173}, {"y", 0}, {"duration", 200}},
                                                   {{"type", "pointerUp"}, {"button", 0}}})}}}));
  json width;
  for (int i = 0; i < 50; ++i) {
    json j = hook(s, "docEditorJson", {doc_page});
    for (const auto& n : j["ok"]["content"])
      if (n.value("type", "") == "artifactEmbed") width = n["attrs"]["widthPct"];
    if (width.is_number()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(width.is_number_integer()) << width.dump();
  EXPECT_GE(width.get<int>(), 15);
  EXPECT_LT(width.get<int>(), 100);

  // Deleted, the embed says so; Restore brings the page and the live frame back.
  hook(s, "pageDelete", {art});
  hook(s, "navigateTo", {doc_page});
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.doc-artifact-embed .embed-missing') || {}).textContent || ''",
                         std::string("⚠ diagram source missing (") + art.substr(0, 8) +
                             ") — the referenced artifact was deleted or is not in this workspace.RestoreDetach"));
  s.script("Array.from(document.querySelectorAll('.doc-artifact-embed .embed-missing button')).find((b) => b.textContent === 'Restore').click()");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.doc-artifact-embed iframe[src^=\"halm-sealed://frame/\"]')", true));
  json back = hook(s, "artifactContent", {art});
  EXPECT_TRUE(back["ok"].is_object()) << back.dump();

  // Pasting embeds asks how: Link is offered for an artifact of this workspace
  // and marks the pasted embed linked; an embed from elsewhere can only be
  // copied, and its snapshot is kept as an External artifact.
  // The caret goes to the end of the first paragraph first, so the paste lands beside the embed, not over it.
  const std::string caret_js = R"JS(
    const ed = document.querySelector('.ProseMirror.doc-body');
    ed.focus();
    const r = document.createRange();
    r.selectNodeContents(ed.querySelector('p'));
    r.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(r);)JS";
  const std::string paste_js = R"JS(
    const ed = document.querySelector('.ProseMirror.doc-body');
    const dt = new DataTransfer();
    dt.setData('text/html', arguments[0]);
    dt.setData('text/plain', 'diagram');
    const ev = new Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(ev, 'clipboardData', { value: dt });
    ed.dispatchEvent(ev);)JS";
  const std::string chooser = "return (document.querySelector('.doc-embed-paste') || {}).textContent || ''";
  s.script(caret_js);
  s.script(paste_js, json::array({"<div data-type=\"artifact-embed\" packref=\"" + art + "\" data-title=\"Lisbon rainfall\"></div>"}));
  ASSERT_TRUE(s.wait_for(chooser, "Pasting an embedded diagram —CopyLinkCancel (Esc)"));
  EXPECT_EQ(s.text("return String(document.querySelector('.doc-embed-paste button:nth-of-type(2)').disabled)"), "false");
  app.keep_screenshot("artifact-embed-paste-chooser");
  s.script("Array.from(document.querySelectorAll('.doc-embed-paste button')).find((b) => b.textContent === 'Link').click()");
  EXPECT_TRUE(s.wait_for("return document.querySelectorAll('.doc-artifact-embed .embed-linked').length", 1));

  const std::string outside = "<p>theirs</p><div data-type=\"artifact-embed\" packref=\"elsewhere-0001\" data-title=\"Their chart\" "
                              "data-origin=\"user\" data-snapshot=\"&lt;h1&gt;Their chart&lt;/h1&gt;\"></div>";
  s.script(caret_js);
  s.script(paste_js, json::array({outside}));
  ASSERT_TRUE(s.wait_for(chooser, "Pasting an embedded diagram —CopyLink" + std::string("Link needs the original in this workspace — a cross-workspace paste copiesCancel (Esc)")));
  EXPECT_EQ(s.text("return String(document.querySelector('.doc-embed-paste button:nth-of-type(2)').disabled)"), "true");
  s.script("Array.from(document.querySelectorAll('.doc-embed-paste button')).find((b) => b.textContent === 'Copy').click()");
  const std::string copied =
      "return JSON.stringify(Object.values(window.__halmTest.workspaceState().packs).filter((p) => p.title === 'Their chart')"
      ".map((p) => [p.canvasType, p.content && p.content.origin, p.content && p.content.html]))";
  EXPECT_TRUE(s.wait_for(copied, R"([["artifact","mcp","<h1>Their chart</h1>"]])")) << s.text(copied);
  EXPECT_TRUE(s.wait_for("return document.querySelectorAll('.doc-artifact-embed iframe[src^=\"halm-sealed://frame/\"]').length", 3));

  // Zoomed, the embed pans by dragging inside the same footprint.
  // Only the first embed's zoom changes: the rest of the page stays as it is.
  json zoomed = hook(s, "docEditorJson", {doc_page})["ok"];
  for (auto& n : zoomed["content"])
    if (n.value("type", "") == "artifactEmbed") {
      n["attrs"]["zoomPct"] = 200;
      break;
    }
  json zw = hook(s, "docWriteInRun", {doc_page, zoomed});
  ASSERT_TRUE(zw.contains("ok") && zw["ok"].value("landed", false)) << zw.dump();
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.doc-artifact-embed .embed-catch') || {}).title || ''", "Drag to pan · double-click to preview"));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.doc-artifact-embed iframe[src^=\"halm-sealed://frame/\"]')", true));
  const std::string transform = "return document.querySelector('.doc-artifact-embed iframe').style.transform";
  EXPECT_EQ(s.text(transform).rfind("translate(0px", 0), 0u) << s.text(transform);
  json catcher = s.find(".doc-artifact-embed .embed-catch");
  s.actions(json::array({{{"type", "pointer"},
                          {"id", "mouse"},
                          {"parameters", {{"pointerType", "mouse"}}},
                          {"actions", json::array({{{"type", "pointerMove"}, {"origin", catcher.contains("value") ? catcher["value"] : catcher}, {"x", 0}, {"y", 0}},
                                                   {{"type", "pointerDown"}, {"button", 0}},
                                                   {{"type", "pointerMove"}, {"origin", "pointer"}, {"x", -120}, {"y", -40}, {"duration", 200}},
                                                   {{"type", "pointerUp"}, {"button", 0}}})}}}));
  // Dragging left and up moves the view right and down over the content.
  EXPECT_TRUE(s.wait_for(transform + ".startsWith('translate(-120px, -40px)')", true)) << s.text(transform);

  // Detach points the embed at a new private copy of the deleted artifact.
  hook(s, "pageDelete", {art});
  hook(s, "navigateTo", {doc_page});
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.doc-artifact-embed .embed-missing')", true));
  s.script("Array.from(document.querySelectorAll('.doc-artifact-embed .embed-missing button')).find((b) => b.textContent === 'Detach').click()");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.doc-artifact-embed iframe[src^=\"halm-sealed://frame/\"]')", true));
  json detached;
  for (int i = 0; i < 50 && !detached.is_string(); ++i) {
    json j = hook(s, "docEditorJson", {doc_page});
    for (const auto& n : j["ok"]["content"])
      if (n.value("type", "") == "artifactEmbed" && n["attrs"]["packRef"].is_string() && n["attrs"]["packRef"] != art) detached = n["attrs"]["packRef"];
    if (!detached.is_string()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(detached.is_string());
  EXPECT_NE(hook(s, "artifactContent", {detached.get<std::string>()})["ok"]["html"].get<std::string>().find("Lisbon rainfall"), std::string::npos);
}

// An artifact an external client rendered, popped out into its own window:
// Keep there asks the main window, which keeps it as a page of the workspace.
TEST(ArtifactPageEndToEnd, KeepFromAPopoutMakesAPageInTheMainWindow) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_workspace());
  const json payload = {{"pluginId", "artifact"},
                        {"state", {{"html", kArtifact}, {"title", "Rain from a client"}, {"origin", "mcp"}, {"client", "Claude"}}},
                        {"baseFrame", {{"title", "Rain from a client"}}}};
  json r = s.async_script(kInvoke, {"pop_overlay", {{"instanceId", "artifact.ext1"}, {"label", "popout-artifact_ext1"}, {"payload", payload.dump()}, {"title", "Rain from a client"}}});
  ASSERT_EQ(r, json({{"ok", nullptr}})) << r.dump();
  const std::string base = app.base() + "/session/" + s.id();
  json handles;
  for (int i = 0; i < 100; ++i) {
    handles = wd("GET", base + "/window/handles");
    if (handles.is_array() && handles.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(handles.is_array() && handles.size() == 2) << handles.dump();
  const json main = wd("GET", base + "/window");
  const json popout = handles[0] == main ? handles[1] : handles[0];
  wd("POST", base + "/window", {{"handle", popout}});
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-artifact-overlay] iframe[src^=\"halm-sealed://frame/\"]')", true))
      << s.text("return document.body.innerHTML.slice(0, 2000)");
  EXPECT_EQ(s.text("return document.querySelector('.artifact-badge').textContent"), "External · via Claude");
  app.keep_screenshot("artifact-popout");
  s.script("Array.from(document.querySelectorAll('[data-artifact-overlay] button')).find((b) => b.textContent === 'Keep').click()");
  EXPECT_TRUE(s.wait_for("return document.body.textContent.includes('Kept in workspace')", true)) << s.text("return document.body.textContent");
  wd("POST", base + "/window", {{"handle", main}});
  EXPECT_TRUE(s.wait_for(
      "return Object.values(window.__halmTest.workspaceState().packs || {}).length >= 0 && Array.from(document.querySelectorAll('*')).some((e) => e.children.length === 0 && e.textContent === 'Rain from a client')",
      true))
      << s.text("return document.body.textContent.slice(0, 2000)");
}
