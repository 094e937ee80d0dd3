// The slides editor in the real program: a Slides page from the new-page
// menu, slides added and typed into with real keys, formatting, a picture
// from a file dragged, resized and restacked, reordering in the strip, a
// deleted slide brought back, shrink to fit, present mode with the arrow keys,
// a Markdown import, an assistant answer whose picture stays a card, a deck
// to look at, and the deck as it was after a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "e2e/xkeys.h"
#include "support/loopback_http_server.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

// The string is a function body for the driver, hence the leading return. It reads whichever page
// is current at the moment of the call, so a check made after switching pages reads another deck.
const char* kDeck = "const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content;";

// Each call is a fresh round trip that returns a snapshot and does not wait. Callers first wait
// for the change they expect, then read the deck with this.
json deck(Session& s) { return s.script(kDeck); }
json slides(Session& s) { return deck(s)["slides"]; }
// Every heading is closed by a bar, the last one included, so two slides called A and B give
// "A|B|". An empty heading still leaves its bar, which keeps the slide count visible in the
// string.
std::string headings(Session& s) {
  std::string out;
  for (const auto& sl : slides(s)) out += sl["heading"].get<std::string>() + "|";
  return out;
}
// Returns the "ok" member of the hook's reply, from which callers read "kind" and "note". When
// that member is absent the result is null, so a comparison with "acted" fails as an ordinary
// expectation.
json send(Session& s, const std::string& name, const json& detail) { return hook(s, "dispatchDomAction", {name, detail})["ok"]; }
// Sends the chord through the X display, so it lands on whatever has the focus there. Callers wait
// until the right field is focused before typing.
bool key(AppUnderTest& app, const std::string& k, std::vector<std::string> mods = {}) { return press_chord(app.display(), mods, k); }
// Capitals go out as the lowercase key with Shift held, and a space by its key name: "Our Plan"
// becomes Shift+o, u, r, space, Shift+p, l, a, n. Other characters are passed as their own key
// name, which suits plain letters and digits.
void type(AppUnderTest& app, const std::string& text) {
  for (char ch : text) {
    if (ch >= 'A' && ch <= 'Z') {
      key(app, std::string(1, static_cast<char>(ch - 'A' + 'a')), {"Shift_L"});
      continue;
    }
    std::string k(1, ch);
    if (ch == ' ') k = "space";
    key(app, k);
  }
}
// A pointer gesture: press at one point, move to another over 300 ms, release.
void drag(Session& s, double x0, double y0, double x1, double y1) {
  // The move is split at the midpoint, two steps of 150 ms, so the page sees the pointer
  // travelling before it arrives. Coordinates are viewport pixels cut to whole numbers. The list
  // is spelled out with json::array because the driver takes a list of input sources, here just
  // one.
  s.actions(json::array({{{"type", "pointer"},
                          {"id", "mouse"},
                          {"parameters", {{"pointerType", "mouse"}}},
                          {"actions",
                           {{{"type", "pointerMove"}, {"x", static_cast<int>(x0)}, {"y", static_cast<int>(y0)}},
                            {{"type", "pointerDown"}, {"button", 0}},
                            {{"type", "pointerMove"}, {"x", static_cast<int>((x0 + x1) / 2)}, {"y", static_cast<int>((y0 + y1) / 2)}, {"duration", 150}},
                            {{"type", "pointerMove"}, {"x", static_cast<int>(x1)}, {"y", static_cast<int>(y1)}, {"duration", 150}},
                            {{"type", "pointerUp"}, {"button", 0}}}}}}));
}
// A key pressed through the driver (arrow keys: U+E012 left, U+E014 right).
void press(Session& s, const std::string& k) {
  // Down and up are two actions of one keyboard source, so they run in order. This path goes
  // through the driver and not through the X display that key() uses.
  s.actions(json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", {{{"type", "keyDown"}, {"value", k}}, {{"type", "keyUp"}, {"value", k}}}}}}));
}
// Gives x, y, width and height in viewport pixels, the same space drag() moves in, so the numbers
// can be combined directly. They go stale as soon as the layout changes, so they are read just
// before each gesture.
json rect(Session& s, const std::string& css) {
  return s.script("const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.x, r.y, r.width, r.height];", {css});
}
// This is the DOM's own click(), sent to the first match with no pointer movement or hit test.
// Gestures that depend on pointer positions go through drag() instead.
void click(Session& s, const std::string& css) { s.script("document.querySelector(arguments[0]).click()", {css}); }
// Setting value from a script fires no event, so the change event is sent by hand. It bubbles so
// that a listener on an ancestor hears it too.
void choose(Session& s, const std::string& label, const std::string& value) {
  s.script(
      "const e = document.querySelector(`[aria-label=\"${arguments[0]}\"]`); e.value = arguments[1]; e.dispatchEvent(new Event('change', {bubbles: true}));",
      {label, value});
}
// Gives a picked file to a file input through the driver, as a user choosing it would.
void pick_file(Session& s, const std::string& css, const fs::path& file) {
  json el = s.find(css);
  // A failed ASSERT here returns from this helper and not from the test, which goes on to its next
  // wait with the failure already recorded.
  ASSERT_TRUE(el.is_object()) << el;
  s.send_keys(el, file.string());
}

}  // namespace

// One long scenario in which each block works on the deck the previous one left behind. Slide
// indexes such as 2, 0 and total hold only in this order, so a block moved, added or dropped
// shifts the ones after it.
TEST(SlidesEndToEnd, BuildPresentImportAndRestart) {
  // Stands for a picture host that must never be contacted; its request list is checked after the
  // assistant's answer. Being declared before the program, it is also destroyed after it.
  LoopbackHttpServer peer("{}", LoopbackHttpServer::Scheme::Http);
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  ASSERT_TRUE(sp->ok());
  ASSERT_TRUE(sp->wait_workspace());
  sp->open_first_doc();
  // This reference belongs to the session sp holds now. The restart at the end replaces that
  // session, and from there the test goes through sp.
  Session& s = *sp;

  // A Slides page from the new-page menu: one cover slide at 1280 × 720.
  click(s, ".page-rail .new-page");
  click(s, ".new-page-menu [data-kind=slides]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage .slide-box')", true));
  EXPECT_EQ(s.text("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].title"), "Presentation");
  EXPECT_EQ(deck(s)["dims"], json({{"w", 1280}, {"h", 720}}));
  // The id is kept because the restart check must find this page whichever one is current by then.
  const std::string page = s.text("return window.__halmTest.workspaceState().currentPackId");

  // Two more slides from the strip; the second is on screen.
  click(s, ".slides-strip-add");
  click(s, ".slides-strip-add");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('.slide-thumb').length", 3))
      << s.text("return document.querySelectorAll('.slide-thumb').length + ' ' + document.querySelector('.slides-strip-add').disabled + ' ' + (document.querySelector('.toast-text') || {}).textContent") << deck(s).dump().substr(0, 400);
  // Both added slides carry the same default heading, so the later steps tell them apart by index.
  EXPECT_EQ(headings(s), "Untitled Presentation|New Slide|New Slide|");

  // A heading typed with real keys: the first click selects, the second edits.
  click(s, ".slides-stage h1[data-region=heading]");
  click(s, ".slides-stage h1[data-region=heading]");
  // Real keys go to the focused element, so typing has to wait until the heading's editor holds
  // the focus.
  ASSERT_TRUE(s.wait_for("return document.activeElement && document.activeElement.dataset.editRegion", "heading"));
  // Selects the default heading so that the typed text replaces it instead of being added to it.
  key(app, "a", {"Control_L"});
  type(app, "Our Plan");
  key(app, "Return");
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[2].heading", "Our Plan"));

  // Bullets, one per line.
  EXPECT_EQ(send(s, "halm:slide-action", {{"kind", "insert"}, {"value", "bullets"}})["kind"], "acted");
  // The new block is expected at index 1, after the block the slide already had, and with its
  // editor focused.
  ASSERT_TRUE(s.wait_for("return document.activeElement && document.activeElement.dataset.editRegion", "block:1"));
  EXPECT_EQ(s.text("return document.activeElement.placeholder"), "One bullet per line…");
  json area = s.find(".slides-stage textarea[data-edit-region='block:1']");
  ASSERT_TRUE(area.is_object()) << area;
  s.send_keys(area, "first\uE007second");
  // Clicking the stage leaves the textarea; after that the text has to be in the deck and drawn as
  // two list items.
  click(s, ".slides-stage");
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[2].blocks[1].content", "first\nsecond")) << slides(s)[2].dump();
  EXPECT_TRUE(s.wait_for("return document.querySelectorAll('.slides-stage .slide-block-bullets li').length", 2));

  // Font, size and colour of the heading.
  click(s, ".slides-stage h1[data-region=heading]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[aria-label=\"Font family\"]')", true));
  choose(s, "Font family", "Serif");
  click(s, "[aria-label=\"Increase font size\"]");
  EXPECT_EQ(send(s, "halm:slide-format", {{"command", "color"}, {"value", "orange"}})["note"], "text colour #f97316 on heading");
  // The whole object is compared, so the three edits must have been merged into one style with no
  // key lost and none extra.
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[2].headingStyle",
                         json({{"fontFamily", "Georgia, 'Times New Roman', serif"}, {"fontSize", 77}, {"color", "#f97316"}})))
      << slides(s)[2].dump();
  // The saved value names Georgia, while the drawn font list must contain Lora. The stored style
  // and the font on screen are therefore checked separately.
  EXPECT_EQ(s.text("return getComputedStyle(document.querySelector('.slides-stage h1')).fontFamily").find("Lora") != std::string::npos, true);

  // A picture from a file, anchored at 22/20/56/60.
  const fs::path png = app.out_dir() / "picture.png";
  fs::create_directories(app.out_dir());
  {
    // ImageMagick draws the test picture and picks the format from the .png ending. The wait makes
    // sure the file is complete before it is given to the input.
    Child c({"convert", "-size", "160x100", "gradient:#f97316-#7c3aed", png.string()}, app.env());
    ASSERT_EQ(c.wait(std::chrono::seconds(60)).exit_code, 0);
  }
  pick_file(s, ".slides-editor input[type=file][accept^=image]", png);
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage .slide-anchored img.slide-img')", true));
  // Index 2 follows the slide's first block and the bullets added above.
  json block = slides(s)[2]["blocks"][2];
  EXPECT_EQ(block["frame"], json({{"x", 22}, {"y", 20}, {"width", 56}, {"height", 60}}));
  // Calling rfind with position 0 is a prefix test. The picture is stored inside the deck as a
  // data URL, so the deck does not depend on the file.
  EXPECT_EQ(block["content"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);

  // Dragged right and down, then resized from its bottom-right corner.
  json r = rect(s, ".slides-stage .slide-anchored");
  // The grab point is 40 px inside the picture. Moving by a fifth of its width adds about 56 × 0.2
  // = 11 to x, from 22 to about 33, which clears the limit of 30 in the next check.
  drag(s, r[0].get<double>() + 40, r[1].get<double>() + 40, r[0].get<double>() + 40 + r[2].get<double>() * 0.2, r[1].get<double>() + 40 + r[3].get<double>() * 0.1);
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[2].blocks[2].frame.x > 30", true))
      << slides(s)[2]["blocks"][2]["frame"].dump();
  // The picture is clicked again because its corner handles are needed for the resize.
  click(s, ".slides-stage .slide-anchored");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage .handle-se')", true));
  json h = rect(s, ".slides-stage .handle-se");
  // Starts 7 px inside the handle and ends 60 px left of and 40 px above its corner, so the corner
  // moves 67 px left and 47 px up and the width must fall below 56.
  drag(s, h[0].get<double>() + 7, h[1].get<double>() + 7, h[0].get<double>() - 60, h[1].get<double>() - 40);
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[2].blocks[2].frame.width < 56", true));
  // Restacked through z: in front, then behind the text.
  s.script("[...document.querySelectorAll('.slides-block-tools button')].find((b) => b.textContent === 'Bring to front').click()");
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[2].blocks[2].z", 1));
  s.script("[...document.querySelectorAll('.slides-block-tools button')].find((b) => b.textContent === 'Send behind the text').click()");
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[2].blocks[2].z", -1));
  // The stored z has to reach the drawn element as well, since that is what puts the picture
  // behind the text.
  EXPECT_EQ(s.text("return getComputedStyle(document.querySelector('.slides-stage .slide-anchored')).zIndex"), "-1");
  app.keep_screenshot("slides-picture");

  // Reordered in the strip: the third slide dragged above the first; it stays the current one.
  json t3 = rect(s, ".slide-thumb[data-index='2']");
  json t1 = rect(s, ".slide-thumb[data-index='0']");
  // The drop point is 5 px below the top edge of the first thumbnail, near its upper border, so
  // that the slide lands before it and not after.
  drag(s, t3[0].get<double>() + 60, t3[1].get<double>() + 30, t1[0].get<double>() + 60, t1[1].get<double>() + 5);
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[0].heading", "Our Plan")) << headings(s);
  EXPECT_TRUE(s.wait_for("return document.querySelector('.slide-thumb.current').dataset.index", "0"));

  // Deleted with the toolbar, and back with "Undo".
  const std::string before_delete = headings(s);
  click(s, ".slides-delete");
  EXPECT_TRUE(s.wait_for("const t = document.querySelector('.toast-text'); return t ? t.textContent : ''", "Deleted “Our Plan”"));
  // The deleted slide was the current one, which the move had put at index 0.
  EXPECT_EQ(headings(s), "Untitled Presentation|New Slide|");
  click(s, ".toast-action");
  // The page builds the same bar-closed string as headings(), so equality proves the slide came
  // back at its old position.
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides.map((x) => x.heading).join('|') + '|'", before_delete));

  // An overflowing slide shrinks to fit within the passes, and one undo takes it back.
  json many = json::array();
  for (int i = 0; i < 9; ++i) many.push_back("A point that takes most of a line " + std::to_string(i));
  send(s, "halm:slides-op", {{"op", "add"}, {"heading", "Dense"}, {"bullets", many}});
  // Makes sure the slide really overflows before fitting it. The spare pixel absorbs rounding
  // between the two heights.
  ASSERT_TRUE(s.wait_for("const f = document.querySelector('.slides-stage .slide-flow'); return f.scrollHeight > f.clientHeight + 1", true));
  // Selects the bullets, the block that the note below is expected to name as block:0.
  click(s, ".slides-stage .slide-block-bullets ul");
  json fit = send(s, "halm:slide-format", {{"command", "fit"}});
  EXPECT_EQ(fit["kind"], "acted") << fit.dump();
  EXPECT_EQ(fit["note"].get<std::string>().rfind("shrink to fit: block:0 ", 0), 0u) << fit.dump();
  EXPECT_TRUE(s.wait_for("const f = document.querySelector('.slides-stage .slide-flow'); return f.scrollHeight <= f.clientHeight + 1", true));
  EXPECT_EQ(send(s, "halm:canvas-op", {{"op", "undo"}})["kind"], "acted");
  // Undo must remove the style itself and not merely restore an older size, so the check is that
  // the block has none.
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); const sl = p.packs[p.currentPackId].content.slides; return !sl[sl.length - 1].blocks[0].style", true));

  // Past the readable floor, the too-small text is told and the size stays.
  json lots = json::array();
  for (int i = 0; i < 60; ++i) lots.push_back("Another point that fills a line " + std::to_string(i));
  send(s, "halm:slides-op", {{"op", "add"}, {"heading", "Too dense"}, {"bullets", lots}});
  click(s, ".slides-stage .slide-block-bullets ul");
  click(s, ".slides-fit");
  EXPECT_TRUE(s.wait_for("const t = document.querySelector('.toast-text'); return t ? t.textContent : ''",
                         "Fitting this slide would make the text too small to read — remove some content, split the slide, or set a smaller size explicitly."));
  // The refusal must leave the block as it was added, without any style.
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); const sl = p.packs[p.currentPackId].content.slides; return !sl[sl.length - 1].blocks[0].style", true));

  // Present: full screen at 0.95 of the fitting scale, stepped with the arrow keys.
  send(s, "halm:slide-nav", {{"kind", "first"}});
  // The navigation just before makes the first slide current, which is why the counter starts at
  // 1.
  click(s, ".slides-present");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-present-view')", true));
  EXPECT_TRUE(s.wait_for("return !!document.fullscreenElement", true));
  // In a 1920 × 1080 window both ratios are 1.5, so the scale is 1.5 × 0.95 = 1.425. It is waited
  // for because the window size changes on the way to full screen.
  EXPECT_TRUE(s.wait_for("const v = document.querySelector('.slides-present-view'); return Math.abs(Number(v.dataset.scale) - Math.min(innerWidth / 1280, innerHeight / 720) * 0.95) < 0.001", true));
  // Five at this point: the three slides built first, "Dense" and "Too dense". The undo above took
  // back the fitting and not the slide.
  const int total = static_cast<int>(slides(s).size());
  EXPECT_EQ(s.text("return document.querySelector('.slides-present-count').textContent"), "1 / " + std::to_string(total));
  // The window is redrawn full screen before it takes keys again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  press(s, "\uE014");
  press(s, "\uE014");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.slides-present-count').textContent", "3 / " + std::to_string(total)));
  press(s, "\uE012");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.slides-present-count').textContent", "2 / " + std::to_string(total)));
  app.keep_screenshot("slides-present");
  click(s, ".slides-present-exit");
  EXPECT_TRUE(s.wait_for("return !document.querySelector('.slides-present-view') && !document.fullscreenElement", true));

  // A Markdown file imported into the open deck is appended and shown.
  const fs::path md = app.out_dir() / "outline.md";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the input gets it. The --- line separates the two slides.
  std::ofstream(md) << "# Imported one\n- a\n- b\n\n---\n\n# Imported two\nSome text\n";
  pick_file(s, ".slides-editor input[type=file][accept^='.md']", md);
  EXPECT_TRUE(s.wait_for("const t = document.querySelector('.toast-text'); return t ? t.textContent : ''", "Imported “outline.md”."));
  EXPECT_EQ(slides(s).size(), static_cast<size_t>(total + 2));
  // Slides count from 0, so index total is the first one after the old end: 5 for a deck that had
  // five.
  EXPECT_EQ(slides(s)[total]["heading"], "Imported one");

  // An assistant answer to "Redesign slide" replaces the slide on screen; its picture URL stays a card and is never fetched.
  s.script(
      "window.__slidesPrompts = []; window.addEventListener('halm:run-prompt', (e) => { window.__slidesPrompts.push(e.detail);"
      " setTimeout(() => window.__halmTest.acceptCanvasAnswer(arguments[0]), 50); });",
      {std::string("Here you go:\n```json\n") +
       json({{"intent", "replace"},
             {"slide",
              {{"layout", "comparison"},
               {"heading", "Redesigned"},
               {"blocks", {{{"type", "text"}, {"content", "Left side"}}, {{"type", "image"}, {"content", peer.url("/leak.png")}}}}}}})
           .dump() +
       "\n```"});
  // Kept to show that the answer changes the slide in place: the contents are new but the id
  // stays.
  const std::string id_before = slides(s)[total]["id"];
  // The listener that answers 50 ms after the prompt event is installed above, before this click
  // sends the event.
  click(s, "[data-tool=redesign]");
  EXPECT_TRUE(s.wait_for("return window.__slidesPrompts.length && window.__slidesPrompts[0].displayLabel", "Redesign slide"));
  EXPECT_TRUE(s.wait_for("return window.__slidesPrompts[0].skipQuorin", true));
  EXPECT_TRUE(s.wait_for("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.slides[" + std::to_string(total) + "].heading", "Redesigned"));
  EXPECT_EQ(slides(s)[total]["id"], id_before);
  EXPECT_TRUE(s.wait_for("const c = document.querySelector('.slides-stage .slide-img-card .slide-img-host'); return c ? c.textContent : ''", "127.0.0.1"));
  // That nothing was fetched cannot be waited for as a condition, so a stray request gets two
  // seconds to arrive before the list is checked.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(peer.requests().empty()) << peer.requests().size();

  // A deck to look at: a cover with a backdrop, a comparison, a chart and a table.
  const std::string backdrop = s.text(
      "const c = document.createElement('canvas'); c.width = 320; c.height = 180; const g = c.getContext('2d');"
      "const gr = g.createLinearGradient(0, 0, 320, 180); gr.addColorStop(0, '#1e3a8a'); gr.addColorStop(1, '#9333ea'); g.fillStyle = gr; g.fillRect(0, 0, 320, 180);"
      "g.fillStyle = 'rgba(255,255,255,0.15)'; for (let i = 0; i < 12; i++) { g.beginPath(); g.arc(30 + i * 26, 90 + 50 * Math.sin(i), 18, 0, 7); g.fill(); } return c.toDataURL('image/png');");
  // In these nested braces the json library turns a list made up solely of pairs that start with a
  // string into an object. The table rows stay arrays because they have three cells; rows of two
  // cells would need json::array.
  json look = {{"slides",
                {{{"id", "slide-cover001"},
                  {"layout", "cover"},
                  {"heading", "Northwind 2027"},
                  {"subheading", "Where the year takes us"},
                  {"blocks", {{{"type", "image"}, {"content", backdrop}, {"frame", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}, {"z", -1}}}}},
                 {{"id", "slide-compare1"},
                  {"layout", "comparison"},
                  {"heading", "Build or buy"},
                  {"blocks",
                   {{{"type", "bullets"}, {"content", "- Full control\n- Slower start\n- Team grows"}},
                    {{"type", "bullets"}, {"content", "- Ready in weeks\n- Licence costs\n- Less say in the roadmap"}}}}},
                 {{"id", "slide-chart001"},
                  {"layout", "idea"},
                  {"heading", "Revenue by quarter"},
                  {"blocks", {{{"type", "chart"}, {"content", "Q1: 120\nQ2: 135\nQ3: 160\nQ4: 190"}, {"meta", "bar"}}}}},
                 {{"id", "slide-table01"},
                  {"layout", "idea"},
                  {"heading", "Plan by team"},
                  {"blocks",
                   {{{"type", "table"},
                     {"content", ""},
                     {"tableData", {{"headers", {"Team", "Q1", "Q2"}}, {"rows", {{"Web", "Launch", "Grow"}, {"Data", "Pipeline", "Models"}, {"Ops", "Hiring", "On-call"}}}}}}}}}}},
               {"theme", deck(s)["theme"]},
               {"dims", {{"w", 1280}, {"h", 720}}}};
  EXPECT_EQ(send(s, "halm:slides-op", {{"op", "replace"}, {"content", look}})["note"], "replaced deck");
  for (int i = 0; i < 4; ++i) {
    send(s, "halm:slide-nav", {{"kind", "goto"}, {"index", i}});
    // A dataset value is a string, so the index is compared as text. Waiting here also keeps the
    // screenshot from showing the previous slide.
    EXPECT_TRUE(s.wait_for("return document.querySelector('.slide-thumb.current').dataset.index", std::to_string(i)));
    // The names follow the order of the slides in look, so reordering one means reordering the
    // other.
    const char* names[] = {"slides-cover", "slides-comparison", "slides-chart", "slides-table"};
    app.keep_screenshot(names[i]);
  }
  // The loop ends on index 3, the table slide, so its header cells can be checked without
  // navigating. The chart needs a step back to index 2.
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage .slide-table th')", true));
  send(s, "halm:slide-nav", {{"kind", "goto"}, {"index", 2}});
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage img.slide-chart')", true));

  // After a restart the deck is as it was.
  EXPECT_TRUE(s.wait_for("return window.__halmTest.workspaceState().dirty", false));
  // Taken once the workspace is no longer dirty, so the snapshot is the state that the restart is
  // expected to bring back.
  const json saved = deck(s);
  sp->end();
  sp = app.start();
  ASSERT_TRUE(sp->ok());
  ASSERT_TRUE(sp->wait_workspace());
  EXPECT_TRUE(sp->wait_for("return !!window.__halmTest.workspaceState().packs['" + page + "']", true));
  const json back = sp->script("return window.__halmTest.workspaceState().packs['" + page + "'].content");
  // The whole deck is compared, ids, styles and theme included. On failure the message shows the
  // JSON patch between the two, cut at 2000 characters.
  EXPECT_EQ(back, saved) << json::diff(saved, back).dump().substr(0, 2000);
}
