// An artifact page leaves the real window as one HTML file: from the Export
// dialog (through the native save dialog) and through the agent's export
// tool; the file it wrote renders again in a sealed frame. A research
// project's piece shows live in the project's document, and once its file is
// gone the block says so. Anchored edits of two runs on one artifact all land.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <tuple>

#include "support/wait.h"
#include "support/webdriver.h"
#include "xkeys.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

// The tests depend on this exact text. Each string that the edit test replaces occurs here once,
// and 07:00 must not occur at all. The export tests look for the sentence about spring tides, and
// for a file that opens with this doctype and head.
const char* kTides = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Harbour tides</title>
<style>body{font-family:sans-serif;background:#f4f7fb;color:#123;margin:24px}table{border-collapse:collapse}td,th{border:1px solid #89a;padding:6px 12px}</style></head><body>
<section id="table"><h2>Tide table</h2><table><tr><th>Time</th><th>Height</th></tr><tr><td>06:10</td><td>3.1 m</td></tr><tr><td>18:32</td><td>2.9 m</td></tr></table></section>
<section id="notes"><h2>Notes</h2><p>Spring tides this week.</p></section>
</body></html>)HTML";

// A reply without a string under ok comes back as its whole JSON dump, so a failed tool call still
// yields text that the assertions can search and print.
std::string ok_text(const json& r) { return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump(); }

// Walks the tree depth first and returns the first directory with that name. An empty path means
// no match, or that the walk ended early on an error.
fs::path find_dir(const fs::path& under, const std::string& name) {
  std::error_code ec;
  // The error_code overload of increment turns a failed step into the end iterator, where a
  // range-for loop would throw.
  for (auto it = fs::recursive_directory_iterator(under, fs::directory_options::skip_permission_denied, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory() && it->path().filename() == name) return it->path();
  return {};
}

}  // namespace

// The dialog's output is kept in one string and serves as the reference for the rest: it is
// rendered in the probe, then compared with what the agent's tool writes. The dialog part
// therefore has to run first.
TEST(ArtifactExportEndToEnd, ExportDialogAndAgentToolWriteTheSingleFile) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_workspace());
  record_toasts(s);

  json kept = hook(s, "artifactKeep", {kTides, "Harbour Tides", true});
  // The outer ok belongs to the hook's reply, the inner one to the keep operation itself.
  ASSERT_TRUE(kept["ok"]["ok"].get<bool>()) << kept.dump();
  const std::string id = kept["ok"]["packId"];
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.artifact-page iframe')", true));

  // The Export dialog offers the artifact's HTML beside the workspace.
  ASSERT_TRUE(press_chord(app.display(), {"Control_L", "Shift_L"}, "e"));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.export-dialog')", true));
  // The formats are joined in document order, so this pins their order as well as the absence of
  // further formats.
  EXPECT_EQ(s.text("return Array.from(document.querySelectorAll('.export-dialog [data-format]')).map(b => b.dataset.format).join(',')"), "html,workspace");
  EXPECT_EQ(s.text("return document.querySelector('.export-dialog h4').textContent"), "Artifact");
  app.keep_screenshot("artifact-export-dialog");

  // HTML goes out through the native save dialog: the path typed there is where it lands.
  const fs::path target = app.out_dir() / "from-dialog.html";
  s.script("document.querySelector('.export-dialog [data-format=html]').click()");
  // The native dialog is not part of the page's DOM, so the test recognises it by window title and
  // drives it with X key presses.
  ASSERT_TRUE(eventually([&] { return topmost_title(app.display()) == "Save"; }, std::chrono::seconds(30))) << topmost_title(app.display());
  // A visible title does not prove that the dialog already takes keys, hence the fixed pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(press_in_window(app.display(), "Save", "End"));
  // Selects whatever name the dialog has filled in, so that the typed path replaces it. This call
  // takes no window title, unlike its neighbours, so it follows a key sent to Save by name.
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "a"));
  ASSERT_TRUE(type_in_window(app.display(), "Save", target.string()));
  ASSERT_TRUE(press_in_window(app.display(), "Save", "Return"));
  EXPECT_TRUE(toast_seen(s, "Saved to " + target.string())) << toasts(s);
  // The toast check above lets the test go on when it fails; this one stops it before a file that
  // does not exist is read.
  ASSERT_TRUE(eventually([&] { return fs::exists(target); }, std::chrono::seconds(20)));
  const std::string file = read_file(target);
  // Calling rfind with position 0 is a prefix test. The policy must be the first element in the
  // head, ahead of the page's own charset tag, because a policy in a meta tag does not cover
  // content that precedes it.
  EXPECT_EQ(file.rfind("<!-- halm:artifact -->\n<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; ", 0), 0u) << file.substr(0, 200);
  EXPECT_NE(file.find("Spring tides this week."), std::string::npos);

  // The file the dialog wrote renders again in a sealed frame in the window.
  json probe = hook(s, "artifactRenderProbe", {"exported-file", file});
  ASSERT_TRUE(probe.contains("ok")) << probe.dump();
  json st = hook(s, "artifactStatus", {"exported-file", 20000});
  EXPECT_EQ(st["ok"]["status"], "painted") << st.dump();
  app.keep_screenshot("artifact-export-opened");
  // The probe is closed by the id it returned, not by the exported-file name used to start it and
  // query its status.
  hook(s, "sealedProbeClose", {probe["ok"]["id"]});

  // The agent's export tool writes the same file under the title's slug, and refuses a document format for it.
  fs::create_directories(app.home().root() / "Downloads");
  const std::string agent = ok_text(hook(s, "appTool", {"agent_tools_doc_export_both", {{"ref", "Harbour Tides"}, {"destination", "downloads"}}, "interactive"}));
  // With exceptions off, malformed text parses to a discarded value. The is_object check then
  // fails and prints the raw reply.
  json out = json::parse(agent, nullptr, false);
  ASSERT_TRUE(out.is_object() && out["ok"] == true) << agent;
  const fs::path written = out["path"].get<std::string>();
  EXPECT_EQ(written.filename(), "harbour-tides.html");
  // Byte equality means an export may not contain anything that varies between two writes, such as
  // a time stamp.
  EXPECT_EQ(read_file(written), file);
  const std::string refused = ok_text(hook(s, "appTool", {"agent_tools_doc_export_both", {{"ref", "Harbour Tides"}, {"format", "docx"}}, "interactive"}));
  // The needle has a backslash before each quote, so it matches the message in its JSON-escaped
  // form, not as plain text.
  EXPECT_NE(refused.find("format \\\"docx\\\" is not valid for an artifact — use html"), std::string::npos) << refused;
}

TEST(ArtifactExportEndToEnd, AnchoredEditsOfTwoRunsAllLand) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_workspace());
  json kept = hook(s, "artifactKeep", {kTides, "Harbour Tides", true});
  ASSERT_TRUE(kept["ok"]["ok"].get<bool>()) << kept.dump();
  const std::string id = kept["ok"]["packId"];

  // The first run tries one edit that finds nothing, then lands four; the next run lands one more.
  const auto update = [&](const std::string& run, const std::string& from, const std::string& to) {
    // The last argument names the run, so one session can play both.
    return ok_text(hook(s, "artifactTool", {"update", {{"id", id}, {"old_str", from}, {"new_str", to}}, run}));
  };
  // The miss comes first on purpose: the same run must still be able to land its later edits.
  const std::string missed = update("run-first", "07:00", "07:05");
  EXPECT_NE(missed.find("[edit/no-match]"), std::string::npos) << missed;
  // No replacement text contains a later search string, so every edit keeps a single place to
  // match.
  const std::vector<std::tuple<std::string, std::string, std::string>> edits = {
      {"run-first", "06:10", "06:12"}, {"run-first", "18:32", "18:35"}, {"run-first", "3.1 m", "3.2 m"}, {"run-first", "2.9 m", "3.0 m"},
      {"run-second", "Spring tides this week.", "Neap tides next week."}};
  for (const auto& [run, from, to] : edits) {
    const std::string r = update(run, from, to);
    EXPECT_EQ(r.rfind("Edited artifact \"Harbour Tides\" (doc " + id + ")", 0), 0u) << run << " " << from << ": " << r;
  }
  // Read once, after the last edit. Had run-second worked from the starting text, 06:12 and the
  // other earlier changes would be missing here.
  const std::string html = s.script("return window.__halmTest.artifactContent(arguments[0]).html", json::array({id})).get<std::string>();
  for (const auto& [run, from, to] : edits) EXPECT_NE(html.find(to), std::string::npos) << to;
  EXPECT_EQ(html.find("Spring tides"), std::string::npos);
}

TEST(ArtifactExportEndToEnd, ProjectPieceShowsLiveThenSaysItIsGone) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_workspace());

  s.script("document.querySelector(\".apps-rail button[aria-label='Projects']\").click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-create]')", true));
  s.send_keys(s.find("[data-testid=project-name]"), "Tide Study");
  // Taking the setter from the prototype bypasses any override on the element itself, and the
  // change event must bubble to reach handlers on an ancestor.
  s.script(
      "const el = document.querySelector('[data-testid=project-template]');"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, 'builtin/adr');"
      "el.dispatchEvent(new Event('change', {bubbles: true}));");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.script("document.querySelector('[data-testid=project-create]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-canvas]')", true)) << s.script("return document.body.innerText").dump();
  const fs::path folder = find_dir(app.home().root(), "Tide Study");
  ASSERT_FALSE(folder.empty());

  // The agent writes a piece into the context section.
  const std::string wrote = ok_text(hook(s, "appTool", {"project_artifact_write", {{"project", "Tide Study"}, {"section", "context"}, {"title", "Tide chart"}, {"html", kTides}}, "interactive"}));
  std::smatch m;
  // The file name joins the section, the title's slug and eight hex digits that the test cannot
  // predict, so the path is captured here for all later checks. The match refers into wrote, which
  // must therefore stay alive.
  ASSERT_TRUE(std::regex_search(wrote, m, std::regex("^Wrote (artifacts/context-tide-chart-[0-9a-f]{8}\\.html) and embedded it in context\\.$"))) << wrote;
  const std::string piece = m[1].str();
  EXPECT_EQ(read_file(folder / piece).rfind("<!-- halm:artifact -->\n", 0), 0u);
  EXPECT_TRUE(fs::exists(folder / fs::path(piece).replace_extension(".png"))) << "no snapshot beside " << piece;
  EXPECT_NE(read_file(folder / ".halm" / "history.jsonl").find("\"section.artifact.written\""), std::string::npos);

  // Opened again, the project's document shows the piece live under its caption.
  auto reopen = [&] {
    // Goes back to the list and picks the project again. The wait in between matters, since find
    // gives undefined until the button exists and the click would then throw.
    s.script("[...document.querySelectorAll('.research-head button')].find((b) => b.textContent.includes('Projects')).click()");
    EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.research-list button')].some((b) => b.textContent === 'Tide Study')", true));
    s.script("[...document.querySelectorAll('.research-list button')].find((b) => b.textContent === 'Tide Study').click()");
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-document]')", true));
  };
  reopen();
  // The fallback to an empty object lets the poll return an empty string while the block is
  // absent, instead of throwing.
  const std::string caption = "return (document.querySelector('[data-testid=project-document] .project-artifact figcaption') || {}).textContent || ''";
  ASSERT_TRUE(s.wait_for(caption, "Tide chart · click to preview")) << s.text("return document.querySelector('[data-testid=project-document]').innerText");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-document] .project-artifact iframe')", true));
  s.script("document.querySelector('[data-testid=project-document] .project-artifact').scrollIntoView()");
  app.keep_screenshot("project-artifact-block");

  // Enter opens the preview; Escape closes it.
  s.script("document.querySelector('.project-artifact [role=button]').focus()");
  s.script("document.querySelector('.project-artifact [role=button]').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.artifact-preview-backdrop [role=dialog]')", true));
  // Dispatched on the document itself, so only listeners on the document or window receive it, not
  // ones on the dialog.
  s.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.artifact-preview-backdrop')", false));

  // Its file deleted, the block names the file and why it cannot be shown.
  fs::remove(folder / piece);
  reopen();
  const std::string missing = "return (document.querySelector('[data-testid=project-document] .project-artifact') || {}).textContent || ''";
  // Only the text up to the colon after the path is pinned; the reason that follows is free to
  // vary. The path can sit inside a quoted script string because the regex above admits no quotes
  // in it.
  ASSERT_TRUE(s.wait_for("return " + std::string("(document.querySelector('[data-testid=project-document] .project-artifact') || {textContent: ''}).textContent.startsWith('⚠ artifact unavailable — ") + piece + ": ')", true))
      << s.text(missing);
  s.script("document.querySelector('[data-testid=project-document] .project-artifact').scrollIntoView({block: 'center'})");
  app.keep_screenshot("project-artifact-unavailable");
}
