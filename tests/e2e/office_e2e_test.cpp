// Documents, sheets and decks as a new user meets them in the real window:
// the left panel's Import takes the files its canvas reads through the native
// open dialog; a deck's picture prints where the editor shows it; the present
// bar's controls read against any slide; slide text is kept on Escape; the
// export chord exports from inside a document.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "e2e/xkeys.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

const char* kState = "const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId]";

void click(Session& s, const std::string& css) { s.script("document.querySelector(arguments[0]).click()", {css}); }

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

struct Box {
  double x0 = 1e9, y0 = 1e9, x1 = -1, y1 = -1;
  int w = 0, h = 0;
};

// The red pixels of the PDF's first page drawn at 72 dpi, where one pixel is one point.
Box red_box(const fs::path& pdf, const fs::path& dir) {
  Box b;
  const auto r = run_tool({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", pdf.string(), (dir / "page").string()});
  if (r.status != 0) return b;
  fs::path ppm;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".ppm") ppm = e.path();
  const std::string data = read_file(ppm);
  std::smatch m;
  if (!std::regex_search(data.begin(), data.begin() + std::min<size_t>(64, data.size()), m, std::regex(R"(^P6\s+(\d+)\s+(\d+)\s+255\s)"))) return b;
  b.w = std::stoi(m[1]);
  b.h = std::stoi(m[2]);
  const size_t at = m[0].length();
  for (int y = 0; y < b.h; ++y)
    for (int x = 0; x < b.w; ++x) {
      const auto* px = reinterpret_cast<const unsigned char*>(data.data() + at + (size_t(y) * b.w + x) * 3);
      if (px[0] > 200 && px[1] < 60 && px[2] < 60) {
        b.x0 = std::min<double>(b.x0, x);
        b.y0 = std::min<double>(b.y0, y);
        b.x1 = std::max<double>(b.x1, x + 1);
        b.y1 = std::max<double>(b.y1, y + 1);
      }
    }
  return b;
}

// Lowest contrast ratio of each present-bar button's text against what is behind it, over a white and a black slide.
const char* kContrast = R"JS(
  const rgba = (t) => { const m = t.match(/[\d.]+/g).map(Number); return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 }; };
  const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
  const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }; return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const bar = document.querySelector('.slides-present-controls');
  const dim = Number(getComputedStyle(bar).opacity);
  const out = {};
  for (const el of bar.querySelectorAll('button')) {
    let worst = Infinity;
    for (const slide of [{ r: 255, g: 255, b: 255, a: 1 }, { r: 0, g: 0, b: 0, a: 1 }]) {
      let behind = over(rgba(getComputedStyle(bar).backgroundColor), slide);
      behind = over(rgba(getComputedStyle(el).backgroundColor), behind);
      const text = rgba(getComputedStyle(el).color);
      // The bar's own opacity blends both with the slide.
      const seenText = over({ ...over(text, behind), a: dim }, slide);
      const seenBack = over({ ...behind, a: dim }, slide);
      worst = Math.min(worst, ratio(seenText, seenBack));
    }
    out[el.getAttribute('aria-label') || el.textContent.trim()] = Math.round(worst * 100) / 100;
  }
  return out;
)JS";

}  // namespace

TEST(OfficeEndToEnd, LeftPanelImportTakesTheFilesItsCanvasReads) {
  TempDir tmp;
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  s.open_first_doc();

  // Ctrl+Shift+E with the cursor in the document opens the export dialog; the paragraph keeps its alignment.
  s.script("const d = document.querySelector('.ProseMirror.doc-body'); d.focus();");
  ASSERT_TRUE(s.wait_for("return document.activeElement && document.activeElement.classList.contains('ProseMirror')", true));
  press_chord(app.display(), {"Control_L", "Shift_L"}, "e");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.export-dialog')", true));
  EXPECT_EQ(s.text("return document.querySelector('.ProseMirror.doc-body [style*=\"text-align: center\"]') ? 'centred' : 'as it was'"), "as it was");
  s.script("const b = [...document.querySelectorAll('.export-dialog button')].find((x) => /cancel|close/i.test(x.textContent || x.getAttribute('aria-label') || '')); if (b) b.click();");
  press_chord(app.display(), {}, "Escape");
  EXPECT_TRUE(s.wait_for("return !document.querySelector('.export-dialog')", true));

  // On a document: a Markdown file lands as a document page of its own.
  const fs::path md = tmp.path() / "field-notes.md";
  write(md, "# Field notes\n\nThe river was high this week.\n");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.lp-rail [aria-label=Import]')", true));
  click(s, ".lp-rail [aria-label=Import]");
  ASSERT_TRUE(choose_in_file_dialog(app.display(), "Import", md.string())) << "no Import dialog";
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body') && document.querySelector('.ProseMirror.doc-body').textContent.includes('The river was high this week.')", true))
      << s.text(std::string(kState) + ".title");
  app.keep_screenshot("office-import-markdown");

  // On a sheet: a CSV fills the sheet on screen, and the unnamed page takes the file's name.
  const fs::path csv = tmp.path() / "Q3 budget.csv";
  write(csv, "Item,Cost\nRent,1200\nFood,400\n");
  click(s, ".page-rail .new-page");
  click(s, ".new-page-menu [data-kind=sheet]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-grid')", true));
  click(s, ".lp-rail [aria-label=Import]");
  ASSERT_TRUE(choose_in_file_dialog(app.display(), "Open", csv.string())) << "no open dialog on the sheet";
  EXPECT_TRUE(s.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"B2\"]'); return !!c && c.textContent === '1200'", true));
  EXPECT_TRUE(s.wait_for(std::string(kState) + ".title", "Q3 budget"));
  app.keep_screenshot("office-import-csv");

  // Dates typed into the sheet are dates, shown as typed, and count as dates in a formula.
  // A real key opens the cell's editor; the rest is typed into it, then Enter.
  auto type_keys = [&](const std::string& text) {
    press_chord(app.display(), {}, text[0] == '=' ? "equal" : std::string(1, text[0]));
    ASSERT_TRUE(s.wait_for("return !!document.activeElement && document.activeElement.classList.contains('cell-editor')", true));
    s.send_keys(s.find("input.cell-editor"), text.substr(1) + "\uE007");
    ASSERT_TRUE(s.wait_for("return !document.querySelector('input.cell-editor')", true));
  };
  s.script("window.__halmTest.dispatchDomAction('halm:sheet-op', {op: 'select-range', range: 'C2'}); document.querySelector('.sheet-grid').focus();");
  type_keys("2026-12-28");
  type_keys("12/25/2026");
  s.script("window.__halmTest.dispatchDomAction('halm:sheet-op', {op: 'select-range', range: 'D2'}); document.querySelector('.sheet-grid').focus();");
  type_keys("=C2+7");
  auto shown = [&](const std::string& ref) { return "const c = document.querySelector('.sheet-grid .cell[data-ref=\"" + ref + "\"]'); return c ? c.textContent : ''"; };
  EXPECT_TRUE(s.wait_for(shown("C2"), "2026-12-28")) << s.text(shown("C2"));
  EXPECT_TRUE(s.wait_for(shown("C3"), "12/25/2026")) << s.text(shown("C3"));
  EXPECT_TRUE(s.wait_for(shown("D2"), "2027-01-04")) << s.text(shown("D2"));
  EXPECT_EQ(s.text("const c = document.querySelector('.sheet-grid .cell[data-ref=\"C2\"]'); return getComputedStyle(c).textAlign"), "right");
  app.keep_screenshot("office-sheet-typed-dates");

  // The page's row in the rail is renamed in place: a double-click, or Rename in its context menu.
  const std::string sheet = s.text("return window.__halmTest.workspaceState().currentPackId");
  const std::string row = ".page-rail .page-link[data-page-id='" + sheet + "']";
  json r = s.script("const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2];", {row});
  const int cx = static_cast<int>(r[0].get<double>()), cy = static_cast<int>(r[1].get<double>());
  json click_twice = json::array({{{"type", "pointerMove"}, {"x", cx}, {"y", cy}}, {{"type", "pointerDown"}, {"button", 0}}, {{"type", "pointerUp"}, {"button", 0}},
                                  {{"type", "pointerDown"}, {"button", 0}}, {{"type", "pointerUp"}, {"button", 0}}});
  s.actions(json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", click_twice}}}));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.page-rail input.page-rename')", true));
  s.send_keys(s.find(".page-rail input.page-rename"), "Budget 2027\uE007");
  EXPECT_TRUE(s.wait_for(std::string(kState) + ".title", "Budget 2027"));
  EXPECT_TRUE(s.wait_for("const t = document.querySelector(\"" + row + " .title\"); return t ? t.textContent : ''", "Budget 2027"));
  json right = json::array({{{"type", "pointerMove"}, {"x", cx}, {"y", cy}}, {{"type", "pointerDown"}, {"button", 2}}, {{"type", "pointerUp"}, {"button", 2}}});
  s.actions(json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", right}}}));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.page-rail .page-menu')", true));
  s.script("[...document.querySelectorAll('.page-rail .page-menu button')].find((b) => b.textContent.trim() === 'Rename').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.page-rail input.page-rename')", true));
  s.send_keys(s.find(".page-rail input.page-rename"), "running costs\uE007");
  EXPECT_TRUE(s.wait_for(std::string(kState) + ".title", "running costs")) << s.text(std::string(kState) + ".title");
}

TEST(OfficeEndToEnd, DeckPicturePrintsInItsFrameAndThePresentBarReads) {
  TempDir tmp;
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  s.open_first_doc();

  click(s, ".page-rail .new-page");
  click(s, ".new-page-menu [data-kind=slides]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage .slide-box')", true));
  click(s, ".slides-strip-add");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('.slide-thumb').length", 2));
  // Selecting the heading brings the format bar's controls without moving the slide; they name it in words.
  auto top = [&] { return s.script("return document.querySelector('.slides-stage .slide-box').getBoundingClientRect().top").get<double>(); };
  const double before = top();
  click(s, ".slides-stage h1[data-region=heading]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[aria-label=\"Font family\"]')", true));
  EXPECT_NEAR(top(), before, 0.5);
  EXPECT_EQ(s.text("return document.querySelector('.slides-format-region').textContent"), "Heading");
  // Typed with real keys and left with Escape: the text stays.
  click(s, ".slides-stage h1[data-region=heading]");
  ASSERT_TRUE(s.wait_for("return document.activeElement && document.activeElement.dataset.editRegion", "heading"));
  press_chord(app.display(), {"Control_L"}, "a");
  for (char ch : std::string("budget")) press_chord(app.display(), {}, std::string(1, ch));
  press_chord(app.display(), {}, "Escape");
  EXPECT_TRUE(s.wait_for(std::string(kState) + ".content.slides[1].heading", "budget")) << s.text(std::string(kState) + ".content.slides[1].heading");
  // The new slide's placeholder text is a block: clicked, it goes with Delete.
  click(s, ".slides-stage [data-region='block:0']");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.slides-block-tools')", true));
  press_chord(app.display(), {}, "Delete");
  EXPECT_TRUE(s.wait_for(std::string(kState) + ".content.slides[1].blocks.length", 0));

  EXPECT_EQ(hook(s, "dispatchDomAction", {"halm:slide-action", {{"kind", "insert"}, {"value", "bullets"}}})["ok"]["kind"], "acted");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage textarea[data-edit-region^=block]')", true));
  s.send_keys(s.find(".slides-stage textarea[data-edit-region^=block]"), "alpha point\uE007beta point");
  click(s, ".slides-stage");

  // A red 2:1 picture from a file, anchored where the editor puts it.
  const fs::path png = tmp.path() / "red.png";
  ASSERT_EQ(run_tool({"convert", "-size", "200x100", "xc:#ff0000", png.string()}).status, 0);
  s.send_keys(s.find(".slides-editor input[type=file][accept^=image]"), png.string());
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage .slide-anchored img.slide-img')", true));
  // Dragged far past the right edge, it stops with its whole frame on the slide.
  {
    json r = s.script("const b = document.querySelector('.slides-stage .slide-anchored').getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2, innerWidth - 4 - (b.x + b.width / 2)];");
    // To the window's right edge: well past the slide's, which ends before the window does.
    const int x0 = static_cast<int>(r[0].get<double>()), y0 = static_cast<int>(r[1].get<double>()), far = static_cast<int>(r[2].get<double>());
    s.actions(json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                            {"actions", {{{"type", "pointerMove"}, {"x", x0}, {"y", y0}}, {{"type", "pointerDown"}, {"button", 0}},
                                         {{"type", "pointerMove"}, {"x", x0 + far / 2}, {"y", y0 + 20}, {"duration", 150}},
                                         {{"type", "pointerMove"}, {"x", x0 + far}, {"y", y0 + 40}, {"duration", 150}}, {{"type", "pointerUp"}, {"button", 0}}}}}}));
    EXPECT_TRUE(s.wait_for(std::string(kState) + ".content.slides[1].blocks.find((b) => b.type === 'image').frame.x > 22", true));
    json f = s.script(std::string(kState) + ".content.slides[1].blocks.find((b) => b.type === 'image').frame");
    EXPECT_LE(f["x"].get<double>() + f["width"].get<double>(), 100.0) << f.dump();
  }
  // The theme list names each preset once, the deck's own among them.
  EXPECT_EQ(s.text("return [...document.querySelectorAll('[aria-label=\"Theme preset\"] option')].filter((o) => o.textContent === 'Midnight').length"), "1");

  json deck = s.script(std::string(kState) + ".content");
  json frame;
  for (const auto& b : deck["slides"][1]["blocks"])
    if (b["type"] == "image") frame = b["frame"];
  ASSERT_TRUE(frame.is_object()) << deck.dump().substr(0, 600);

  // The PDF draws it inside that frame, the frame's width across, on the page.
  json x = hook(s, "sheetioExport", {"pdf", "Deck"});
  ASSERT_TRUE(x.contains("ok") && x["ok"].contains("base64")) << x.dump();
  const fs::path pdf = tmp.path() / "deck.pdf";
  write(pdf, halm::base64::decode(x["ok"]["base64"].get<std::string>()).value());
  const fs::path pages = tmp.path() / "pages";
  fs::create_directories(pages);
  auto info = run_tool({"pdftotext", "-bbox", "-f", "2", "-l", "2", pdf.string(), "-"});
  ASSERT_EQ(info.status, 0);
  std::smatch pm;
  ASSERT_TRUE(std::regex_search(info.out, pm, std::regex(R"re(<page width="([\d.]+)" height="([\d.]+)">)re")));
  const double pw = std::stod(pm[1]), ph = std::stod(pm[2]);
  auto second = run_tool({"qpdf", "--empty", "--pages", pdf.string(), "2", "--", (tmp.path() / "second.pdf").string()});
  ASSERT_EQ(second.status, 0);
  const Box red = red_box(tmp.path() / "second.pdf", pages);
  ASSERT_GT(red.x1, 0) << "no picture on the slide's page";
  const double fx0 = frame["x"].get<double>() / 100 * pw, fy0 = frame["y"].get<double>() / 100 * ph;
  const double fx1 = fx0 + frame["width"].get<double>() / 100 * pw, fy1 = fy0 + frame["height"].get<double>() / 100 * ph;
  EXPECT_NEAR(red.x0, fx0, 2.5);
  EXPECT_NEAR(red.x1, fx1, 2.5);
  EXPECT_NEAR(red.y0, fy0, 2.5);
  EXPECT_LE(red.y1, fy1 + 2.5);
  // The page is drawn to whole pixels.
  EXPECT_LE(red.x1, std::ceil(pw));
  EXPECT_LE(red.y1, std::ceil(ph));
  if (const char* shots = std::getenv("HALM_E2E_SHOTS_DIR"); shots && *shots) {
    fs::create_directories(shots);
    run_tool({"pdftoppm", "-png", "-r", "60", pdf.string(), (fs::path(shots) / "office-deck-pdf").string()});
  }

  // Presenting: ‹, › and Exit read against a white slide and a black one.
  click(s, ".slides-present");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-present-controls')", true));
  json contrast = s.script(kContrast);
  ASSERT_EQ(contrast.size(), 3u) << contrast.dump();
  for (const auto& [label, ratio] : contrast.items()) EXPECT_GE(ratio.get<double>(), 4.5) << label;
  app.keep_screenshot("office-present-bar");
  click(s, ".slides-present-exit");
  EXPECT_TRUE(s.wait_for("return !document.querySelector('.slides-present-view')", true));
}

