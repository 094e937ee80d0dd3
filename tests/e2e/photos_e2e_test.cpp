// The Photos canvas in the real program over a watched folder of generated
// pictures: the grid in month groups, numbers on screen, "show 5" opening the
// viewer, an edit shown as a display filter while the file stays as it was,
// duplicates trashed through the consent card into the freedesktop trash,
// faces with the YuNet and SFace path, and removing the folder leaving every
// file on disk; then the packaged face models over real photographs of
// people. Screenshots of the numbered grid, the viewer and the People panel
// are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program.h"
#include "support/wait.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

bool magick(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Child c(argv, env);
  return c.wait(std::chrono::seconds(60)).exit_code == 0;
}

std::string sha256(const fs::path& p, const std::map<std::string, std::string>& env) {
  auto r = run({"sha256sum", p.string()}, env);
  return r.out.substr(0, 64);
}

json tool(Session& s, const std::string& name, const json& input) {
  json r = s.async_script(
      "const done = arguments[arguments.length - 1]; window.__halmTest.photosTool(arguments[0], arguments[1]).then(done, (e) => done(String(e)))",
      {name, input});
  if (!r.is_string()) return r;
  try {
    return json::parse(r.get<std::string>());
  } catch (...) {
    return r;
  }
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(PhotosEndToEnd, BrowsesViewsEditsDeduplicatesAndRemovesAWatchedLibrary) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  const auto& env = app.env();
  const fs::path lib = app.home().root() / "Pictures" / "lib";
  fs::create_directories(lib);
  // Six pictures of different shapes, three in March and three in May 2024,
  // and two copies of the first: one re-encoded, one resized.
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"};
  const std::vector<std::vector<std::string>> draw = {
      {"gradient:#1565c0-#ffca28"},
      {"-define", "gradient:direction=east", "gradient:#2e7d32-#f8bbd0"},
      {"xc:#fff3e0", "-fill", "#6a1b9a", "-draw", "rectangle 0,0 160,120", "-draw", "rectangle 160,120 320,240"},
      {"xc:#263238", "-fill", "#ffeb3b", "-draw", "circle 160,120 160,20"},
      {"xc:#e0f7fa", "-fill", "#c62828", "-draw", "rectangle 0,0 80,60", "-draw", "rectangle 160,0 240,60", "-draw", "rectangle 80,60 160,120",
       "-draw", "rectangle 240,60 320,120", "-draw", "rectangle 0,120 80,180", "-draw", "rectangle 160,120 240,180", "-draw", "rectangle 80,180 160,240",
       "-draw", "rectangle 240,180 320,240"},
      {"xc:#fce4ec", "-fill", "#00695c", "-draw", "rectangle 40,0 110,240", "-draw", "rectangle 210,0 280,240"},
  };
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> argv = {"convert", "-size", "320x240"};
    argv.insert(argv.end(), draw[i].begin(), draw[i].end());
    argv.push_back((lib / names[i]).string());
    ASSERT_TRUE(magick(argv, env));
  }
  // A picture of text, for the text reader.
  ASSERT_TRUE(magick({"convert", "-size", "900x260", "xc:white", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-fill", "black", "-pointsize", "64", "-annotate", "+40+150", "INVOICE 4711 PAID",
                      (lib / "receipt.png").string()},
                     env));
  ASSERT_TRUE(magick({"convert", (lib / "a.jpg").string(), "-quality", "55", (lib / "a-copy.jpg").string()}, env));
  ASSERT_TRUE(magick({"convert", (lib / "a.jpg").string(), "-resize", "50%", (lib / "a-small.jpg").string()}, env));
  EXPECT_EQ(run({"identify", "-format", "%wx%h", (lib / "a-small.jpg").string()}, env).out, "160x120");
  const std::vector<std::pair<std::string, std::string>> dates = {{"a.jpg", "2024-03-03"}, {"b.jpg", "2024-03-10"}, {"c.jpg", "2024-03-20"},
                                                                  {"d.jpg", "2024-05-02"}, {"e.jpg", "2024-05-12"}, {"f.jpg", "2024-05-22"},
                                                                  {"a-copy.jpg", "2024-03-04"}, {"a-small.jpg", "2024-03-05"},
                                                                  {"receipt.png", "2024-05-25"}};
  for (const auto& [n, d] : dates) ASSERT_EQ(run({"touch", "-d", d + " 12:00", (lib / n).string()}, env).exit_code, 0);

  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.async_script(kInvoke, {"watched_dirs_add", {{"domain", "photos"}, {"abspath", lib.string()}, {"label", nullptr}}}).contains("ok"));
  // Every picture listed with its thumbnail (and so its perceptual hash).
  ASSERT_TRUE(eventually(
      [&] {
        return s.async_script("const done = arguments[arguments.length - 1];"
                              "window.__halmIpc.invoke('photos_list', {filter: {limit: 100}})"
                              ".then((r) => done(JSON.parse(r).filter((p) => p.thumb_path && p.phash).length), () => done(-1))") == 9;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(300)))
      << read_file(app.host_log());

  s.script("document.querySelector('.rail-item[aria-label=Photos]').click()");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-photo-tile]').length", 9, 300));
  EXPECT_EQ(s.script("return [...document.querySelectorAll('[data-photo-group]')].map((h) => h.textContent)"), json({"May 2024", "March 2024"}));
  // The packaged face models are always there: face search waits to be turned on.
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.photos-people button')].some((b) => b.textContent === 'Enable face search')", true));
  EXPECT_EQ(tool(s, "agent_tools_photos_face_search_interactive", json::object()), "(face search is off — ask the user to click “Enable face search” in the Photos People panel, then scan)");
  EXPECT_EQ(s.script("return document.querySelector('[data-photos-folders] li').textContent"), "lib 9Remove");

  // Numbers on screen, then "show 5": the fifth numbered tile opens in the viewer.
  EXPECT_EQ(tool(s, "agent_tools_canvas_context_photos_number_page_both", json::object()), json({{"ok", true}, {"numbered", "on-screen photos"}}));
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-photo-number]').length", 9));
  const std::string fifth = s.text("return document.querySelector('[data-photo-number=\"5\"]').closest('[data-photo-tile]').title");
  app.keep_screenshot("photos-numbered-grid");
  // Typed into the prompt bar as a user would; then the same through the tool.
  s.script("window.__halmIpcDeliver.event('test:prompt:type', {prompt: 'show 5', enter: true})");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-photo-viewer] .photo-viewer-name') || {}).textContent", fifth));
  s.script("window.__halmIpcDeliver.event('test:overlay:close', {})");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-photo-viewer]')", false));
  EXPECT_EQ(tool(s, "agent_tools_canvas_context_photos_show_both", {{"number", 5}}), json({{"ok", true}, {"shown", 5}}));
  ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-photo-viewer] .photo-viewer-name') || {}).textContent", fifth));
  EXPECT_EQ(s.text("return document.querySelector('.photo-viewer-pos').textContent"), "5 / 9");
  // The preview replaces the thumbnail and loads.
  EXPECT_TRUE(s.wait_for("const i = document.querySelector('[data-photo-image]'); return !!i && i.complete && i.naturalWidth > 0 && i.src.includes('photo-previews')", true, 300))
      << s.text("return document.querySelector('[data-photo-image]').src");

  // An edit is a display filter; the file on disk does not change.
  const fs::path shown = lib / fifth;
  const std::string before = sha256(shown, env);
  ASSERT_EQ(before.size(), 64u);
  json edited = tool(s, "agent_tools_photos_edit_interactive", {{"preset", "black and white"}, {"rotate_by", 90}});
  EXPECT_EQ(edited["applied"], json({"preset:bw", "rotate:90"})) << edited;
  EXPECT_TRUE(s.wait_for("return getComputedStyle(document.querySelector('[data-photo-image]')).filter", "grayscale(1)"));
  EXPECT_NE(s.text("return getComputedStyle(document.querySelector('[data-photo-image]')).transform"), "none");
  EXPECT_TRUE(s.script("const r = document.querySelector('[data-photo-image]').getBoundingClientRect(); return r.width > 100 && r.height > 100").get<bool>());
  s.script("[...document.querySelectorAll('.photo-viewer-bar button')].find((b) => b.textContent === 'Edit').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-photo-edit-panel]')", true));
  // What the user sees: the decoded picture, turned, whole inside the stage and on top there; the panel's
  // presets and every slider on screen, not scrolled away or covered.
  EXPECT_TRUE(s.wait_for("const i = document.querySelector('[data-photo-image]'); const st = i.parentElement.getBoundingClientRect(); const r = i.getBoundingClientRect();"
                         "return i.complete && i.naturalWidth > 0 && r.top >= st.top - 1 && r.bottom <= st.bottom + 1 && r.left >= st.left - 1 && r.right <= st.right + 1"
                         " && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === i",
                         true))
      << s.text("const i = document.querySelector('[data-photo-image]'); return JSON.stringify([i.complete, i.naturalWidth, i.getBoundingClientRect(), i.parentElement.getBoundingClientRect()])");
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-photo-edit-panel] button, [data-photo-edit-panel] input')].every((e) => {"
                         " const r = e.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return r.width > 0 && !!at && (at === e || e.contains(at)); })",
                         true));
  // On the screen, which may show the page a few seconds late: the turned grey picture drawn in the
  // stage, and the panel's sliders drawn in the accent colour below it.
  const json at = s.script(
      "const g = (e) => { const r = e.getBoundingClientRect(); const top = window.screenY + window.outerHeight - window.innerHeight;"
      " return [Math.round(window.screenX + r.left) + 2, Math.round(top + r.top) + 2, Math.round(r.width) - 4, Math.round(r.height) - 4]; };"
      " return [g(document.querySelector('.photo-viewer-stage')), g(document.querySelector('.photo-edit-sliders'))]");
  const auto stage = at[0].get<std::array<int, 4>>();
  EXPECT_TRUE(app.screenshot_when_drawn("photos-viewer-edit", {{stage}, AppUnderTest::saturation(stage, -1, 0.02), AppUnderTest::saturation(at[1].get<std::array<int, 4>>(), 0.02)})) << at;
  EXPECT_EQ(sha256(shown, env), before);
  s.script("window.__halmIpcDeliver.event('test:overlay:close', {})");

  // Duplicates: the two copies of a.jpg; the card shows them; approved, they land in the trash.
  json found = tool(s, "agent_tools_photos_find_duplicates_both", json::object());
  EXPECT_EQ(found["duplicateGroups"], 1) << found;
  EXPECT_EQ(found["redundantPhotos"], 2) << found;
  s.script("window.__trash = window.__halmTest.photosTool('agent_tools_photos_trash_duplicates_interactive', {confirmed: true, expected_count: 2})");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.consent-card')", true));
  EXPECT_TRUE(s.script("const t = document.querySelector('.consent-card').textContent; return t.includes('a-copy.jpg') && t.includes('a-small.jpg')").get<bool>());
  app.keep_screenshot("photos-trash-consent");
  s.script("document.querySelector('.consent-card .consent-actions .primary').click()");
  json trashed = json::parse(s.async_script("const done = arguments[arguments.length - 1]; window.__trash.then(done)").get<std::string>());
  EXPECT_EQ(trashed["trashed"], 2) << trashed;
  EXPECT_EQ(trashed["ok"], true) << trashed;
  EXPECT_EQ(files_in(app.home().root() / "data" / "Trash" / "files"), (std::vector<std::string>{"a-copy.jpg", "a-small.jpg"}));
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-photo-tile]').length", 7, 300));

  // Photo text with the real reader: a scan, then a lower-case word finds the capitals with the snippet.
  json started = tool(s, "agent_tools_photos_ocr_scan_interactive", json::object());
  EXPECT_EQ(started["ok"], true) << started;
  json hit;
  ASSERT_TRUE(eventually(
      [&] {
        hit = tool(s, "agent_tools_photos_ocr_search_both", {{"query", "invoice"}});
        return hit.is_object() && hit.value("matches", 0) == 1;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(1000)))
      << hit << read_file(app.host_log());
  EXPECT_EQ(hit["photos"][0]["name"], "receipt.png") << hit;
  EXPECT_NE(hit["photos"][0]["text"].get<std::string>().find("INVOICE 4711"), std::string::npos) << hit;
  s.script("window.__halmIpcDeliver.event('test:overlay:close', {})");
  // The section says how far the reader got (it may find a few letters in another picture too).
  EXPECT_TRUE(s.wait_for("return /^Text read in [1-7] photo\\(s\\) of 7 scanned\\.$/.test((document.querySelector('[data-photos-text] p') || {}).textContent)", true, 900))
      << s.text("return document.querySelector('[data-photos-text]').textContent");

  // Faces with the two tiny test models, handed to the real loader from a
  // folder of the profile read over the asset scheme: the same faces from the
  // worker and from the page when no worker starts.
  {
    const fs::path models = app.data_dir() / "test-face-models";
    ASSERT_EQ(run({"/usr/bin/python3", std::string(HALM_SOURCE_DIR) + "/tests/photos/make_face_models.py", models.string()}, env).exit_code, 0);
    // Both files there: YuNet and SFace are the model in use.
    EXPECT_EQ(hook(s, "faceModelBase", {"asset://localhost" + models.string() + "/"})["ok"]["id"], "yunet-sface");
    s.script("window.__halmTest.openSurface('home')");
    s.script("window.__halmTest.openSurface('photos')");
    ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.photos-people button')].some((b) => b.textContent === 'Enable face search')", true));
    s.script("[...document.querySelectorAll('.photos-people button')].find((b) => b.textContent === 'Enable face search').click()");
    ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.photos-people button')].some((b) => b.textContent === 'Scan for faces')", true));
    s.script("window.confirm = () => true; [...document.querySelectorAll('.photos-people button')].find((b) => b.textContent === 'Scan for faces').click()");
    ASSERT_TRUE(s.wait_for("const f = window.__halmTest.faceIndex(); return f.scanned === 7 && f.phase === 'idle' && f.via", "worker", 900))
        << hook(s, "faceIndex").dump() << toasts(s);
    const json by_worker = hook(s, "faceIndex")["ok"];
    EXPECT_EQ(by_worker["faces"].size(), 7u) << by_worker;
    EXPECT_GE(by_worker["people"].get<int>(), 1) << by_worker;
    // Every person listed shows their face cut from its photo; a person named
    // in the person view, as a user would, keeps the name in the list and the tools.
    s.script("const more = [...document.querySelectorAll('.photos-people button')].find((b) => b.textContent.startsWith('Show ')); if (more) more.click()");
    EXPECT_TRUE(s.wait_for("const a = [...document.querySelectorAll('.photos-people-list [data-avatar] img')]; return a.length > 0 && a.every((i) => i.complete && i.naturalWidth > 0)", true))
        << s.text("return document.querySelector('.photos-people').outerHTML");
    s.script("document.querySelector('.photos-people-list button').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-person-view] input[aria-label=Name]')", true));
    s.send_keys(s.find("[data-person-view] input[aria-label=Name]"), "Sam\xEE\x80\x87");
    ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.photos-people-list .photos-person-name')].map((n) => n.textContent).includes('Sam')", true));
    const json named = tool(s, "agent_tools_photos_people_list_both", json::object())["named"];
    ASSERT_EQ(named.size(), 1u) << named;
    EXPECT_EQ(named[0]["name"], "Sam");
    app.keep_screenshot("photos-people");
    s.script("window.__halmTest.faceWorkerOff(true)");
    s.script("[...document.querySelectorAll('.photos-people button')].find((b) => b.textContent.startsWith('Start over')).click()");
    ASSERT_TRUE(s.wait_for("const f = window.__halmTest.faceIndex(); return f.scanned === 7 && f.phase === 'idle' && f.via", "page", 900)) << hook(s, "faceIndex").dump() << toasts(s);
    const json by_page = hook(s, "faceIndex")["ok"];
    ASSERT_EQ(by_page["faces"].size(), by_worker["faces"].size());
    for (size_t i = 0; i < by_page["faces"].size(); ++i) {
      EXPECT_EQ(by_page["faces"][i]["id"], by_worker["faces"][i]["id"]);
      for (const char* k : {"x", "y", "width", "height"})
        EXPECT_NEAR(by_page["faces"][i]["box"][k].get<double>(), by_worker["faces"][i]["box"][k].get<double>(), 1e-3);
      for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(by_page["faces"][i]["d"][j].get<double>(), by_worker["faces"][i]["d"][j].get<double>(), 1e-4);
    }
  }

  // Reset forgets the text read; text search is off until the user turns it on again.
  s.script("window.__halmIpcDeliver.event('test:overlay:close', {})");
  s.script("[...document.querySelectorAll('[data-photos-text] button')].find((b) => b.textContent === 'Reset').click()");
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-photos-text] button')].map((b) => b.textContent)", json({"Enable text search"})));

  // Removing the folder empties the library and leaves every file.
  s.script("document.querySelector('[data-photos-folders] button').click()");
  ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === 'Removed “lib” (7 photo(s)). Your files on disk are untouched.')", true))
      << s.text("return (document.querySelector('.toast-text') || {}).textContent");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-photo-tile]').length", 0));
  auto kept = names;
  kept.push_back("receipt.png");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(files_in(lib), kept);
  app.keep_screenshot("photos-after-remove");
}

// The packaged face models over the six sample photographs shipped with
// them, each with one copy flipped, cropped or scaled: 22 people (3, 3, 3, 4,
// 5 and 4 faces, nobody in two of the photographs), each found in their
// photograph and its copy, and no two people in one group. Named in the
// person view, a person is found by the face tool.
TEST(PhotosEndToEnd, GroupsPeopleOfRealPhotographsWithThePackagedModels) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  const auto& env = app.env();
  const fs::path lib = app.home().root() / "Pictures" / "people";
  fs::create_directories(lib);
  const fs::path demo = fs::path(HALM_SOURCE_DIR) / "web" / "node_modules" / "@vladmandic" / "face-api" / "demo";
  for (int i = 1; i <= 6; ++i) fs::copy_file(demo / ("sample" + std::to_string(i) + ".jpg"), lib / ("s" + std::to_string(i) + ".jpg"));
  const std::vector<std::pair<std::string, std::vector<std::string>>> copies = {
      {"s1-flipped.jpg", {"s1.jpg", "-flop"}},
      {"s6-flipped.jpg", {"s6.jpg", "-flop"}},
      {"s3-cropped.jpg", {"s3.jpg", "-gravity", "center", "-crop", "85%x85%+0+0", "+repage"}},
      {"s4-cropped.jpg", {"s4.jpg", "-gravity", "center", "-crop", "85%x85%+0+0", "+repage"}},
      {"s2-scaled.jpg", {"s2.jpg", "-resize", "40%"}},
      {"s5-scaled.jpg", {"s5.jpg", "-resize", "40%"}},
  };
  for (const auto& [name, how] : copies) {
    std::vector<std::string> argv = {"convert", (lib / how[0]).string()};
    argv.insert(argv.end(), how.begin() + 1, how.end());
    argv.push_back((lib / name).string());
    ASSERT_TRUE(magick(argv, env)) << name;
  }

  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.async_script(kInvoke, {"watched_dirs_add", {{"domain", "photos"}, {"abspath", lib.string()}, {"label", nullptr}}}).contains("ok"));
  ASSERT_TRUE(eventually(
      [&] {
        return s.async_script("const done = arguments[arguments.length - 1];"
                              "window.__halmIpc.invoke('photos_list', {filter: {limit: 100}})"
                              ".then((r) => done(JSON.parse(r).filter((p) => p.thumb_path).length), () => done(-1))") == 12;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(300)))
      << read_file(app.host_log());

  s.script("document.querySelector('.rail-item[aria-label=Photos]').click()");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-photo-tile]').length", 12, 300));
  ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.photos-people button')].some((b) => b.textContent === 'Enable face search')", true));
  s.script("[...document.querySelectorAll('.photos-people button')].find((b) => b.textContent === 'Enable face search').click()");
  ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.photos-people button')].some((b) => b.textContent === 'Scan for faces')", true));
  s.script("[...document.querySelectorAll('.photos-people button')].find((b) => b.textContent === 'Scan for faces').click()");
  // The panel fills while the scan goes: people listed before the last photo is done.
  EXPECT_TRUE(s.wait_for("const f = window.__halmTest.faceIndex(); return f.phase === 'idle' ? 'ended first' : f.scanned < 12 && document.querySelectorAll('.photos-people-list li').length > 0", true, 900))
      << hook(s, "faceIndex").dump();
  ASSERT_TRUE(s.wait_for("const f = window.__halmTest.faceIndex(); return f.scanned === 12 && f.phase === 'idle' && f.via", "worker", 900))
      << hook(s, "faceIndex").dump() << toasts(s);
  const json idx = hook(s, "faceIndex")["ok"];
  EXPECT_EQ(idx["model"], "packaged");
  EXPECT_EQ(idx["faces"].size(), 44u) << idx;
  // Each person is one face of one photograph: in the photograph and in its copy, once in each.
  std::vector<std::vector<std::string>> groups = idx["groups"].get<std::vector<std::vector<std::string>>>();
  int pairs = 0;
  for (const auto& g : groups) {
    ASSERT_FALSE(g.empty());
    const std::string first = g[0].substr(0, 2);
    for (const auto& n : g) EXPECT_EQ(n.substr(0, 2), first) << "two photographs' people in one group: " << json(g);
    if (g.size() == 2 && g[0] != g[1]) ++pairs;
    else ADD_FAILURE() << "not one face in the photograph and one in its copy: " << json(g);
  }
  EXPECT_EQ(groups.size(), 22u) << idx.dump();
  EXPECT_EQ(pairs, 22) << idx["groups"];

  // Every person in the list with their face; the first one named in the person view, as a user would.
  EXPECT_TRUE(s.wait_for("const a = [...document.querySelectorAll('.photos-people-list [data-avatar] img')]; return a.length === 22 && a.every((i) => i.complete && i.naturalWidth > 0)", true))
      << s.text("return document.querySelector('.photos-people').outerHTML");
  app.keep_screenshot("photos-people-packaged");
  s.script("document.querySelector('.photos-people-list button').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-person-view] input[aria-label=Name]')", true));
  s.send_keys(s.find("[data-person-view] input[aria-label=Name]"), "Ada\xEE\x80\x87");
  ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.photos-people-list .photos-person-name')].map((n) => n.textContent).includes('Ada')", true));
  const json found = tool(s, "agent_tools_photos_face_search_interactive", {{"person", "ada"}});
  EXPECT_EQ(found["ok"], true) << found;
  EXPECT_EQ(found["photos"], 2) << found;
  EXPECT_EQ(tool(s, "agent_tools_photos_face_search_interactive", json::object())["people"], json::array({{{"name", "Ada"}, {"photos", 2}}}));
  app.keep_screenshot("photos-person-ada");
}
