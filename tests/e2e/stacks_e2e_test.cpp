// The Files page in the real program over a granted folder of generated
// files: smart groups and counts, search and sort, colour tags and spaces,
// previews (image zoom and pan, an SVG that carries a script, coloured code, a
// drawn PDF page with its link, workbook and deck previews with what they
// could not carry, the oversized notice, a WAV's metadata, a picture described
// by the model fake), opening a TSV in Sheets as one tab, new folder, rename,
// move and trash into the freedesktop trash, and the assistant tools handing
// a recording listener their prompts; tags and spaces are still there after a
// restart. Screenshots of the card view and of the previews are kept.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/agent_script.h"
#include "support/app_console.h"
#include "support/files.h"
#include "support/program.h"
#include "support/wait.h"
#include "support/webdriver.h"
#include "e2e/xkeys.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// A one-page PDF with one line of text and a web link over it, offsets computed.
std::string tiny_pdf(const std::string& line, const std::string& link) {
  // The content stream is built before the objects because object 4 must state its exact byte
  // length. The line goes into a PDF literal string unescaped, as does the link further down, so
  // neither may hold a backslash or an unbalanced parenthesis.
  const std::string stream = "BT /F1 24 Tf 72 720 Td (" + line + ") Tj ET";
  // The position in this list fixes the object number: entry i is written as object i + 1. The
  // references inside the texts (2 0 R for the page tree, 4 0 R for the stream, 6 0 R for the
  // link) count on that order, so an object put in the middle means renumbering those after it.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> /Annots [6 0 R] >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Annot /Subtype /Link /Rect [72 710 400 750] /Border [0 0 0] /A << /S /URI /URI (" + link + ") >> >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  // The offset is taken before the object is appended, so it points at the object's own number.
  // The header line is 9 bytes long, so object 1 starts at offset 9 and its row in the table reads
  // 0000000009 00000 n.
  for (size_t i = 0; i < objs.size(); ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  // The table's own offset has to be kept before the table is appended, since startxref at the end
  // must point at the word xref. The count written is 7: the six objects plus the free entry 0
  // that heads the table.
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t a : at) {
    char buf[32];
    // A cross-reference row must be exactly 20 bytes, because readers find row n by multiplying.
    // Ten digits, a space, five digits, a space, the n, a space and the newline make 20; dropping
    // the blank before the newline would shift the rows that follow.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", a);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// True when the program ends with exit code 0 within the 60 second wait. Callers wrap it in
// ASSERT_TRUE, so a failed conversion stops the test at the fixture instead of showing up later as
// a missing card.
bool ok_run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Child c(argv, env);
  return c.wait(std::chrono::seconds(60)).exit_code == 0;
}

// Clicks the card of that name (with Ctrl when asked).
void click_card(Session& s, const std::string& name, bool ctrl = false) {
  // The card is found by its exact name, not by position, so sorting and filtering do not matter.
  // It must already be drawn: with no match c is undefined and the dispatch throws in the page.
  // The name travels as a script argument, so blanks and dots in it need no escaping.
  s.script(
      "const c = [...document.querySelectorAll('[data-stacks-card]')].find((x) => x.dataset.stacksCard === arguments[0]);"
      "c.dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: arguments[1], detail: 1}));",
      {name, ctrl});
}
// Sends the card a synthetic right click at a fixed point. The menu is drawn afterwards, so
// callers wait for data-stacks-menu before they press an entry in it.
void menu_on(Session& s, const std::string& name) {
  s.script(
      "const c = [...document.querySelectorAll('[data-stacks-card]')].find((x) => x.dataset.stacksCard === arguments[0]);"
      "c.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 300, clientY: 200}));",
      {name});
}
// Takes the first element under the selector whose trimmed text equals the given text in full.
// Labels must therefore be spelled exactly, including the one-character ellipsis in "Rename…", and
// a label that is not there makes the click throw in the page.
void click_text(Session& s, const std::string& sel, const std::string& text) {
  s.script("[...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim() === arguments[1]).click()", {sel, text});
}
// Fills the one-line dialog and submits it.
void answer_dialog(Session& s, const std::string& value) {
  // The value is set through the prototype's own setter because a framework such as React puts a
  // tracking value property on the element itself. A plain assignment would update that tracker
  // too, and the input event after it would then look like no change and be dropped.
  s.script(
      "const i = document.querySelector('[data-stacks-dialog] input');"
      "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "set.call(i, arguments[0]); i.dispatchEvent(new Event('input', {bubbles: true}));",
      {value});
  // The submit is a second script call, so the page has handled the input event before the form is
  // sent.
  s.script("document.querySelector('[data-stacks-dialog] button[type=submit]').click()");
}
// Back on the Files page with its cards (closing a preview it kept open).
void back_to_cards(Session& s) {
  // Clicking the rail item may bring back an open preview instead of the cards, so Back is pressed
  // if it is there and skipped if not. The results of the waits are not passed on; a caller that
  // needs a certain card has to wait for it itself.
  s.script("document.querySelector('.rail-item[aria-label=Files]').click()");
  s.wait_for("return !!document.querySelector('[data-stacks]')", true);
  s.script("const b = [...document.querySelectorAll('.stacks-preview-bar button')].find((x) => x.textContent === 'Back'); if (b) b.click();");
  s.wait_for("return document.querySelectorAll('[data-stacks-card]').length > 0", true);
}
// Joins the names in document order, so one comparison checks both which cards are shown and how
// they are sorted.
std::string cards(Session& s) { return s.text("return [...document.querySelectorAll('[data-stacks-card]')].map((c) => c.dataset.stacksCard).join(',')"); }

}  // namespace

// One profile and one session carry through the steps, and later ones rest on earlier ones: the
// name sort fixes the order that Previous walks, the tags set early are looked for after the
// restart, and photo.png can go to the trash only once its preview has been checked. Moving a step
// means checking the counts and positions after it.
TEST(StacksEndToEnd, BrowsesPreviewsOrganisesOpensAndHandsFilesToTools) {
  // Declared before the app, so it is destroyed after it and the fake hub outlives the program
  // that talks to it.
  FakeServices fakes({"--hub"});
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  const auto& env = app.env();
  const fs::path docs = app.home().root() / "Documents";
  fs::create_directories(docs / "work" / "deep");
  ASSERT_TRUE(ok_run({"convert", "-size", "320x200", "gradient:#1565c0-#ffca28", (docs / "photo.png").string()}, env));
  ASSERT_TRUE(ok_run({"convert", "-size", "200x120", "xc:#e0f7fa", (docs / "Screenshot 2024-01-02.png").string()}, env));
  // The script writes to window.top, so it would leave its mark on the page's own window even if
  // the SVG were shown inside a frame. The check after the preview looks for that mark.
  write(docs / "badge.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='120' height='120'><script>window.top.__svgRan = 1;</script>"
        "<circle cx='60' cy='60' r='50' fill='#8e4ec6'/></svg>");
  write(docs / "report.pdf", tiny_pdf("Quarterly report text", "https://example.org/report"));
  write(docs / "work" / "main.py", "def greet(name):\n    return f\"hi {name}\"\n\nprint(greet('x'))\n");
  write(docs / "work" / "plan.md", "# Plan\nShip the release.\n");
  write(docs / "work" / "deep" / "todo.txt", "call Bob\n");
  write(docs / "data.tsv", "name\tqty\napple\t3\npear\t5\n");
  // The content is not a workbook at all; only the name and the size matter here. 6 * 1024 * 1024
  // is 6291456 bytes, which the notice later shows as 6.0 MB, so that text counts in units of
  // 1024.
  write(docs / "big.xlsx", std::string(6 * 1024 * 1024, 'x'));
  // A Word file and a deck, made by LibreOffice from flat ODF texts.
  const fs::path lo = app.home().root() / "lo";
  // The sources go to a folder beside Documents, not inside it. Placed in Documents they would add
  // cards and change the group counts expected below.
  write(lo / "memo.fodt",
        "<?xml version=\"1.0\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\">"
        "<office:body><office:text><text:h text:outline-level=\"1\">Quarterly memo</text:h><text:p>Numbers went up.</text:p></office:text></office:body></office:document>");
  write(lo / "deck.fodp",
        "<?xml version=\"1.0\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
        "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
        "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" xmlns:smil=\"urn:oasis:names:tc:opendocument:xmlns:smil-compatible:1.0\" "
        "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.presentation\">"
        // A fade between slides: a transition the deck model does not carry.
        "<office:automatic-styles><style:style style:name=\"dp1\" style:family=\"drawing-page\">"
        "<style:drawing-page-properties presentation:transition-speed=\"medium\" smil:type=\"fade\" smil:subtype=\"crossfade\"/></style:style></office:automatic-styles>"
        "<office:body><office:presentation><draw:page draw:name=\"p1\" draw:style-name=\"dp1\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"3cm\">"
        "<draw:text-box><text:p>Launch plan</text:p></draw:text-box></draw:frame></draw:page></office:presentation></office:body></office:document>");
  // A workbook with a comment and an auto-filter, neither of which the sheet model carries.
  write(lo / "budget.fods",
        "<?xml version=\"1.0\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
        "<office:body><office:spreadsheet><table:table table:name=\"Budget\">"
        "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>item</text:p></table:table-cell><table:table-cell office:value-type=\"string\"><text:p>cost</text:p></table:table-cell></table:table-row>"
        "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>rent</text:p><office:annotation><dc:creator>Ana</dc:creator><text:p>due on the 1st</text:p></office:annotation></table:table-cell>"
        "<table:table-cell office:value-type=\"float\" office:value=\"900\"><text:p>900</text:p></table:table-cell></table:table-row>"
        "</table:table><table:database-ranges><table:database-range table:name=\"__Anonymous_Sheet_DB__0\" table:target-range-address=\"Budget.A1:Budget.B2\" table:display-filter-buttons=\"true\"/></table:database-ranges>"
        "</office:spreadsheet></office:body></office:document>");
  const std::string lo_profile = "-env:UserInstallation=file://" + (lo / "profile").string();
  ASSERT_TRUE(ok_run({"soffice", lo_profile, "--headless", "--convert-to", "docx", "--outdir", docs.string(), (lo / "memo.fodt").string()}, env));
  ASSERT_TRUE(ok_run({"soffice", lo_profile, "--headless", "--convert-to", "pptx", "--outdir", docs.string(), (lo / "deck.fodp").string()}, env));
  ASSERT_TRUE(ok_run({"soffice", lo_profile, "--headless", "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", docs.string(), (lo / "budget.fods").string()}, env));
  // An exit code of 0 does not by itself prove that soffice wrote a file, so the three results are
  // checked on disk before the app starts.
  ASSERT_TRUE(fs::exists(docs / "memo.docx") && fs::exists(docs / "deck.pptx") && fs::exists(docs / "budget.xlsx"));
  // One channel of 16-bit samples at 8000 frames a second, and 8000 frames of silence: exactly one
  // second, shown later as 1.00 s. The doubled backslashes leave the escapes for Python to read; a
  // single one would put a real zero byte into the C++ string and end the argument early.
  ASSERT_TRUE(ok_run({"python3", "-c",
                      "import wave,sys\nw=wave.open(sys.argv[1],'wb');w.setnchannels(1);w.setsampwidth(2);w.setframerate(8000);w.writeframes(b'\\0\\0'*8000);w.close()",
                      (docs / "tone.wav").string()},
                     env));

  // The desktop's application for pictures, in the profile's own configuration:
  // a recorder that writes down each file it is handed.
  const fs::path handed = app.home().root() / "opened.txt";
  const fs::path viewer = app.home().root() / "record-open.sh";
  // The script appends one line for each call, so the later comparison with a single path and
  // newline also shows that the picture was handed over once and not twice up to that moment.
  write(viewer, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + handed.string() + "'\n");
  fs::permissions(viewer, fs::perms::owner_all);
  // With %f the launcher puts one local file path in that place, which is what reaches the script
  // as its first argument. The file name given here is also the identifier that mimeapps.list
  // refers to, so the two must stay the same.
  write(app.home().root() / "data" / "applications" / "halm-test-viewer.desktop",
        "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer.string() + " %f\nMimeType=image/png;\n");
  write(app.home().root() / "config" / "mimeapps.list", "[Default Applications]\nimage/png=halm-test-viewer.desktop\n");

  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  // The listener only records and does not stop the event, so the app still acts on the prompts as
  // well. Errors are kept, cut to 600 characters, for failure messages and still reach the real
  // console. Both arrays live in the page's window, so a reload would empty them.
  s.script("window.__runs = []; window.addEventListener('halm:run-agent', (e) => window.__runs.push(e.detail));"
           "window.__errs = []; const ce = console.error; console.error = (...a) => (window.__errs.push(a.map(String).join(' ').slice(0, 600)), ce(...a));");
  s.script("document.querySelector('.rail-item[aria-label=Files]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks]')", true));
  // Everything is new, so Recent is where the page starts.
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-stacks-card]').length > 0", true)) << toasts(s);
  EXPECT_EQ(s.script("return [...document.querySelectorAll('[data-stacks-group]')].map((b) => b.dataset.stacksGroup + ' ' + b.lastChild.textContent)"),
            json({"all 13", "recent 13", "documents 1", "notes 2", "spreadsheets 3", "slides 1", "pdfs 1", "images 2", "screenshots 1", "code 1", "audio 1"}));

  // Asked for a group that holds nothing, the view falls back to All files, and the page keeps that.
  s.script("window.dispatchEvent(new CustomEvent('halm:stacks-set-view', {detail: {group: 'video'}}))");
  // Both halves are needed: aria-current shows what the sidebar displays, and selectedGroup shows
  // what the page has stored. The script copes with a page that has no content yet, so the wait
  // goes on instead of failing.
  EXPECT_TRUE(s.wait_for("const st = window.__halmTest.workspaceState(); const p = st.packs[st.currentPackId];"
                         "return document.querySelector('[data-stacks-group=all]').getAttribute('aria-current') + ' ' + (p && p.content && p.content.selectedGroup)",
                         "true all"));

  // All files: the files and the top folder; search and sort.
  s.script("document.querySelector('[data-stacks-group=all]').click()");
  // Setting the select's value from a script raises no event, so the change event is sent by hand.
  // The direction button is then pressed once, and the order expected after it is ascending.
  s.script("const sel = document.querySelector('[data-stacks-sort]'); sel.value = 'name'; sel.dispatchEvent(new Event('change', {bubbles: true}));");
  s.script("document.querySelector('[data-stacks-sort-dir]').click()");
  ASSERT_TRUE(s.wait_for("return document.querySelector('[data-stacks-card]').dataset.stacksCard", "work"));
  // Fourteen cards: the 13 files and the folder work, which comes first although badge.svg sorts
  // before it. Files from work and work/deep stand in the same flat list, while deep gets no card.
  // Case is ignored, or the capital S of the screenshot would put it before badge.svg.
  EXPECT_EQ(cards(s), "work,badge.svg,big.xlsx,budget.xlsx,data.tsv,deck.pptx,main.py,memo.docx,photo.png,plan.md,report.pdf,Screenshot 2024-01-02.png,todo.txt,tone.wav");
  // Documents, sheets, decks and notes are badged by their own extension: a .md is not a TXT, a .tsv not an XLS.
  EXPECT_EQ(s.text("return ['plan.md', 'todo.txt', 'data.tsv', 'memo.docx', 'deck.pptx', 'photo.png'].map((n) => document.querySelector(`[data-stacks-card=\"${n}\"] .stacks-badge`).textContent).join(',')"),
            "MD,TXT,TSV,DOCX,PPTX,IMG");
  // The search is typed in capitals while the file is named in small letters, so a match shows
  // that case is ignored.
  s.script(
      "const i = document.querySelector('[data-stacks-search]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "set.call(i, 'PLAN'); i.dispatchEvent(new Event('input', {bubbles: true}));");
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-stacks-card]')].map((c) => c.dataset.stacksCard).join(',')", "plan.md"));
  // The search is emptied again and the full 14 cards awaited, because the steps that follow need
  // cards which the search would hide.
  s.script(
      "const i = document.querySelector('[data-stacks-search]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "set.call(i, ''); i.dispatchEvent(new Event('input', {bubbles: true}));");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-stacks-card]').length", 14));

  // Colour tags and a space from the card menu; the colour filter shows the tagged.
  menu_on(s, "plan.md");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-menu]')", true));
  s.script("document.querySelector('[data-stacks-tag=red]').click()");
  menu_on(s, "plan.md");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-menu]')", true));
  s.script("document.querySelector('[data-stacks-set-space=work]').click()");
  menu_on(s, "data.tsv");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-menu]')", true));
  s.script("document.querySelector('[data-stacks-tag=green]').click()");
  // Two dots for two tagged files, plan.md in red and data.tsv in green. Neither file is renamed
  // or moved later, so what the restart checks is plain storage and not how tags follow a file.
  EXPECT_TRUE(s.wait_for("return document.querySelectorAll('[data-stacks-dot]').length", 2));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-card=\"plan.md\"] [data-stacks-space-chip]')", true));
  const fs::path shots = app.out_dir();
  app.keep_screenshot("stacks-cards");
  s.script("document.querySelector('[data-stacks-color-filter=red]').click()");
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-stacks-card]')].map((c) => c.dataset.stacksCard).join(',')", "plan.md"));
  // Pressing the same colour again lifts the filter. The full list has to be back before the
  // previews start, since the position and the Previous button work on the visible list.
  s.script("document.querySelector('[data-stacks-color-filter=red]').click()");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-stacks-card]').length", 14));

  // Previews: an image zooms, the SVG is a picture whose script never runs.
  click_card(s, "photo.png");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-image]')", true)) << toasts(s);
  // photo.png is the ninth of the 14 cards, but the folder is left out of the preview's count,
  // which gives place 8 of 13 files.
  EXPECT_EQ(s.text("return document.querySelector('[data-stacks-position]').textContent"), "8 of 13");
  s.script("document.querySelector('.stacks-image [aria-label=\"Zoom in\"]').click()");
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-stacks-zoom]').textContent", "125%"));
  // Dragging the zoomed picture moves it by the drag; Fit brings it back.
  s.script(
      "const st = document.querySelector('[data-stacks-image-stage]');"
      "const ev = (t, x, y) => st.dispatchEvent(new PointerEvent(t, {bubbles: true, clientX: x, clientY: y, pointerId: 1}));"
      "ev('pointerdown', 100, 100); ev('pointermove', 130, 120); ev('pointermove', 140, 130); ev('pointerup', 140, 130);");
  // The drag runs from (100, 100) to (140, 130), which is 40 and 30 pixels. The move in between,
  // at (130, 120), must not be added on top: summing both distances from the start would give 70
  // and 50. The shift is in screen pixels and is not divided by the 1.25 zoom.
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-stacks-image]').style.transform", "translate(40px, 30px) scale(1.25)"));
  app.keep_screenshot("stacks-image-preview");
  // "Open externally" hands the picture itself to its application, not its folder to the file manager.
  click_text(s, ".stacks-image-bar button", "Open externally");
  EXPECT_TRUE(eventually([&] { return fs::exists(handed) && read_file(handed) == (docs / "photo.png").string() + "\n"; }, std::chrono::seconds(10)))
      << (fs::exists(handed) ? read_file(handed) : "nothing handed") << toasts(s);
  click_text(s, ".stacks-image-bar button", "Fit");
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-stacks-zoom]').textContent", "100%"));
  // The browser writes a shift of zero on both axes in its short form, with a single 0px, so the
  // text differs in shape from the dragged one above.
  EXPECT_EQ(s.text("return document.querySelector('[data-stacks-image]').style.transform"), "translate(0px) scale(1)");
  // Previous walks the visible list back to the SVG.
  // On the way the deck and the workbook previews say what they could not carry.
  for (const std::string name : {"memo.docx", "main.py", "deck.pptx", "data.tsv", "budget.xlsx", "big.xlsx", "badge.svg"}) {
    // Seven presses lead from place 8 to place 1 in the name order. The wait after each press
    // makes sure the next one starts from the expected file, and a failure names the step together
    // with the page's recorded errors.
    s.script("document.querySelector('.stacks-preview-bar [aria-label=Previous]').click()");
    ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-preview]') || {}).dataset?.stacksPreview", name))
        << name << " " << s.text("return window.__errs.join(' || ')") << toasts(s);
    if (name == "deck.pptx") {
      // The one thing is the fade put into deck.fodp. The text is compared only up to the colon,
      // so the wording of the item itself is left open.
      EXPECT_TRUE(s.wait_for("return ((document.querySelector('.deck-preview-loss') || {}).textContent || '').startsWith('1 thing(s) could not be carried over: ')", true, 600))
          << s.text("return (document.querySelector('[data-stacks-preview]') || {}).textContent || ''");
    }
    if (name == "budget.xlsx") {
      // The two entries answer to the annotation on the rent cell and the filter range over A1:B2
      // in budget.fods. The script looks for both in the list without demanding that they stand
      // alone, so further entries would not fail it.
      EXPECT_TRUE(s.wait_for("const l = [...document.querySelectorAll('.sheet-preview-loss li')].map((x) => x.textContent);"
                             "return l.includes('1 comment part(s)') && l.includes('Budget: 1 auto-filter(s) — every row imports, unfiltered')",
                             true, 600))
          << s.text("return (document.querySelector('[data-stacks-preview]') || {}).textContent || ''");
      app.keep_screenshot("stacks-workbook-loss");
    }
  }
  // The complete flag is also true for a picture that failed to load, so a natural width above
  // zero is asked for as well. Without it the script check that follows could pass on an SVG that
  // had not been rendered.
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-image]') && document.querySelector('[data-stacks-image]').complete && document.querySelector('[data-stacks-image]').naturalWidth > 0", true));
  EXPECT_EQ(s.script("return window.__svgRan === undefined"), true);

  // Code is coloured, with its header.
  s.script("[...document.querySelectorAll('.stacks-preview-bar button')].find((b) => b.textContent === 'Back').click()");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-stacks-card]').length", 14));
  click_card(s, "main.py");
  // main.py has three lines of code and a blank one. The newline at its end does not count as a
  // fifth line.
  ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-code-header]') || {}).textContent", "4 lines · python"));
  EXPECT_EQ(s.script("return document.querySelectorAll('[data-stacks-code] span.hljs-keyword').length > 0"), true);
  app.keep_screenshot("stacks-code-preview");

  // The oversized workbook is not read; the PDF's text shows; the WAV's length loads.
  s.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-stacks-card]').length", 14));
  click_card(s, "big.xlsx");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-oversized]') || {}).textContent",
                         "This file is 6.0 MB — too large to preview inline without freezing the app. Open it in its app, or use Reveal to open it in the file manager."));
  click_text(s, ".stacks-preview-bar button", "Back");
  // The PDF's page is drawn (dark text on white) with its link laid over it.
  click_card(s, "report.pdf");
  // The drawn mark is awaited before the pixels are read; a canvas sampled too early would still
  // be blank.
  EXPECT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-pdf-page=\"1\"]') || {}).dataset?.drawn", "1", 600))
      << toasts(s) << s.text("return (document.querySelector('[data-stacks-preview]') || {}).textContent || ''");
  // The pixels come as four bytes each, and only red and alpha are looked at. The alpha test keeps
  // untouched canvas, which is transparent black, from passing as dark text. With 300 dark pixels,
  // for example, more than 3000 light ones are needed, so a page that is mostly black fails.
  EXPECT_EQ(s.script("const c = document.querySelector('[data-stacks-pdf-page=\"1\"] canvas'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                     "let dark = 0, light = 0; for (let i = 0; i < d.length; i += 4) { if (d[i] < 80 && d[i + 3] > 200) dark++; else if (d[i] > 240) light++; }"
                     "return dark > 200 && light > dark * 10"),
            true);
  EXPECT_EQ(s.script("return [...document.querySelectorAll('[data-stacks-pdf-link]')].map((a) => a.getAttribute('href'))"), json({"https://example.org/report"}));
  app.keep_screenshot("stacks-pdf-preview");
  click_text(s, ".stacks-preview-bar button", "Back");
  click_card(s, "tone.wav");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-media-meta]') || {}).textContent", "1.00 s", 300));
  click_text(s, ".stacks-preview-bar button", "Back");

  // data.tsv opens in Sheets as one tab named after the file.
  click_card(s, "data.tsv");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-open-in]')", true));
  EXPECT_EQ(s.text("return document.querySelector('[data-stacks-open-in]').textContent"), "Open in Sheets");
  app.keep_screenshot("stacks-sheet-preview");
  s.script("document.querySelector('[data-stacks-open-in]').click()");
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === 'Opened data.tsv in Sheets')", true)) << toasts(s);
  // The script gives an empty string until the current page is a sheet, so it can be polled while
  // the import is still under way. The expected value is one name without a comma, which means a
  // single tab, called data after the file without its extension.
  EXPECT_TRUE(s.wait_for(
      "const st = window.__halmTest.workspaceState(); const p = st.packs[st.currentPackId];"
      "return p && p.canvasType === 'sheet' ? p.content.sheets.map((x) => x.name).join(',') : ''",
      "data"));

  // The Word file and the deck open as pages with the landing's notice.
  for (const auto& [name, app_name] : std::vector<std::pair<std::string, std::string>>{{"memo.docx", "Docs"}, {"deck.pptx", "Slides"}}) {
    back_to_cards(s);
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-card=\"" + name + "\"]')", true));
    click_card(s, name);
    ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-open-in]') || {}).textContent", "Open in " + app_name));
    s.script("document.querySelector('[data-stacks-open-in]').click()");
    const std::string said = "Opened " + name + " in " + app_name;
    // The message is matched by its beginning because more text may follow the app's name, such as
    // a note on what was left behind.
    EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('" + said + "'))", true, 600)) << said << " | " << toasts(s);
  }
  // The deck was opened last, so the current page must be the slides one.
  EXPECT_TRUE(s.wait_for("const st = window.__halmTest.workspaceState(); return st.packs[st.currentPackId].canvasType", "slides"));

  // Back to Files: new folder, rename, move, trash.
  back_to_cards(s);
  s.script("document.querySelector('[data-stacks-group=all]').click()");
  s.script("document.querySelector('[data-stacks-new-folder]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-dialog]')", true));
  // The slash in the name is turned into a dash, so one folder is made instead of a folder 2025
  // inside Taxes. The toast shows the changed name, and the disk check confirms it.
  answer_dialog(s, "Taxes/2025");
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('Created \"Taxes-2025\" — shown in All files ('))", true)) << toasts(s);
  EXPECT_TRUE(fs::is_directory(docs / "Taxes-2025"));

  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-card=\"todo.txt\"]')", true));
  menu_on(s, "todo.txt");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-menu]')", true));
  click_text(s, "[data-stacks-menu] button", "Rename…");
  // The rename dialog opens with the present name filled in; waiting for that value also shows
  // that the dialog belongs to the right file.
  ASSERT_TRUE(s.wait_for("return document.querySelector('[data-stacks-dialog] input').value", "todo.txt"));
  answer_dialog(s, "tasks.txt");
  // The file is looked for in work/deep, so the rename has to leave it in its folder. The disk is
  // polled because the change is made by the app's process, some time after the dialog is
  // submitted.
  EXPECT_TRUE(eventually([&] { return fs::exists(docs / "work" / "deep" / "tasks.txt"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-card=\"tasks.txt\"]')", true));
  menu_on(s, "tasks.txt");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-menu]')", true));
  click_text(s, "[data-stacks-menu] button", "Move to…");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-dialog]')", true));
  // The move dialog takes the full path of the target folder, not a new file path; the file keeps
  // its name inside it.
  answer_dialog(s, (docs / "Taxes-2025").string());
  EXPECT_TRUE(eventually([&] { return fs::exists(docs / "Taxes-2025" / "tasks.txt"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-card=\"photo.png\"]')", true));
  menu_on(s, "photo.png");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-menu]')", true));
  click_text(s, "[data-stacks-menu] button", "Move to Trash");
  // Deleted files keep their name under Trash/files in the profile's data folder. Together with
  // the check that the original is gone, this shows a move and not a copy.
  EXPECT_TRUE(eventually([&] { return fs::exists(app.home().root() / "data" / "Trash" / "files" / "photo.png"); }, std::chrono::seconds(10))) << toasts(s);
  EXPECT_FALSE(fs::exists(docs / "photo.png"));

  // Tools hand the recording listener their prompts.
  ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-stacks-card=\"photo.png\"]') && !!document.querySelector('[data-stacks-card=\"plan.md\"]')", true));
  // Opening a file and going back leaves it selected, which is how the tools are given their file
  // here. A plain click alone would leave the preview on screen.
  click_card(s, "plan.md");
  click_text(s, ".stacks-preview-bar button", "Back");
  s.script("document.querySelector('[data-stacks-tool=summarise]').click()");
  EXPECT_TRUE(s.wait_for("return window.__runs.length", 1));
  // The whole event detail is compared, so an extra or missing field fails too. The prompt holds
  // the instruction, a blank line, the file's name between equals signs and then its text
  // unchanged.
  EXPECT_EQ(s.script("return window.__runs[0]"),
            json({{"prompt", "Summarise the contents of \"plan.md\" in 3-5 bullets. Use the file content available in your context.\n\n===== plan.md =====\n# Plan\nShip the release.\n"},
                  {"selection", "plan.md"}}));
  // Comparing takes two files, so the button is off while plan.md alone is selected and comes on
  // after the Ctrl click adds main.py.
  EXPECT_EQ(s.script("return document.querySelector('[data-stacks-tool=compare]').disabled"), true);
  click_card(s, "main.py", true);
  // Clear at the end is the label of the strip's button; textContent joins it to the sentence
  // without a space.
  EXPECT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-strip]') || {}).textContent", "2 files selected · AI Tools run on all selected filesClear"));
  EXPECT_EQ(s.script("return document.querySelector('[data-stacks-tool=compare]').disabled"), false);
  s.script("document.querySelector('[data-stacks-tool=compare]').click()");
  EXPECT_TRUE(s.wait_for("return window.__runs.length", 2));
  // Only the part before the first blank line is compared, which is the instruction without the
  // file texts behind it.
  EXPECT_EQ(s.text("return window.__runs[1].prompt.split('\\n\\n')[0]"),
            "Compare \"plan.md\" and \"main.py\". Surface the most important differences (additions, removals, changed sections) and what they likely mean. Keep it concise.");
  s.script("document.querySelector('[data-stacks-tool=\"find-related\"]').click()");
  EXPECT_TRUE(s.wait_for("return window.__runs.length", 3));
  EXPECT_EQ(s.text("return window.__runs[2].selection"), "plan.md, main.py");
  EXPECT_EQ(s.script("return window.__runs[2].prompt.includes('Candidate files:\\n- ')"), true);

  // Extract, Translate and TL;DR over one file hand over their own prompts with the file framed.
  s.script("document.querySelector('[data-stacks-strip] button').click()");
  click_card(s, "plan.md");
  click_text(s, ".stacks-preview-bar button", "Back");
  const std::string framed = "\n\n===== plan.md =====\n# Plan\nShip the release.\n";
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"extract", "Extract any action items, todos, deadlines, or asks from \"plan.md\" as a checklist. If there are none, say so plainly."},
      {"translate", "Translate the contents of \"plan.md\" to natural English. If it's already English, say \"Already in English.\""},
      {"tldr", "One-sentence TL;DR of \"plan.md\". Max 25 words."},
  };
  // Three runs are recorded by now: summarise, compare and find-related. The loop raises the
  // number before each wait, so it looks for 4, 5 and 6, and the final value of 6 is used again
  // after the picture has been described.
  int runs = 3;
  for (const auto& [tool, prompt] : tools) {
    s.script("document.querySelector('[data-stacks-tool=\"" + tool + "\"]').click()");
    ASSERT_TRUE(s.wait_for("return window.__runs.length", ++runs)) << tool << toasts(s);
    EXPECT_EQ(s.script("return window.__runs[window.__runs.length - 1]"), json({{"prompt", prompt + framed}, {"selection", "plan.md"}})) << tool;
  }

  // A picture alone goes to the hub's vision model, which describes it. The
  // tools' prompts above went through the bar's lane as runs; once those have
  // ended (no model yet, so each fails at once) the lane is free for it.
  ASSERT_TRUE(s.wait_for("const p = window.__halmTest.snapshot().promptCanvas;"
                         "return p.queue.length === 0 && !(p.active && ['running', 'auto-accepting', 'awaiting-accept'].includes(p.active.status))",
                         true, 1200))
      << s.script("return window.__halmTest.snapshot().promptCanvas").dump();
  // The app is pointed at the fake hub only after the earlier prompts have ended. The check
  // further down for exactly one request body depends on this order.
  use_fake_hub(s, fakes);
  // Puts a model with the vision capability into the catalog under the fake hub's address, without
  // which there would be none on offer to look at a picture. The store's name holds hyphens, so it
  // is reached with brackets.
  s.script("window['__halmStore_halm-hub-catalog'].setState({catalogs: {[arguments[0]]: [{id: 'bedrock-claude', label: 'Claude', capabilities: ['text', 'vision'], source: 'hub'}]}})",
           {fakes.url("hub")});
  // The answer is laid ready before the tool is pressed, so the fake has it when the request
  // arrives.
  script_sse(fakes, reply("A pale cyan rectangle."));
  click_card(s, "Screenshot 2024-01-02.png");
  click_text(s, ".stacks-preview-bar button", "Back");
  s.script("document.querySelector('[data-stacks-tool=summarise]').click()");
  // Its answer is the bar's answer to the tool's prompt, on this page, kept in its conversation.
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.prompt-answer .prompt-card-body') || {}).textContent || ''", "A pale cyan rectangle.", 600)) << toasts(s);
  EXPECT_EQ(s.text("return document.querySelector('.prompt-answer .prompt-card-prompt').textContent"),
            "Summarise the contents of \"Screenshot 2024-01-02.png\" in 3-5 bullets. Use the file content available in your context.");
  app.keep_screenshot("stacks-vision-answer");
  const json bodies = infer_bodies(fakes);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["max_tokens"], 800);
  const json& content = bodies[0]["messages"][0]["content"];
  // The content must be a list before it is indexed by number, since the JSON library throws when
  // a plain string is indexed that way.
  ASSERT_TRUE(content.is_array()) << bodies[0].dump().substr(0, 400);
  EXPECT_EQ(content[0]["type"], "image");
  EXPECT_EQ(content[0]["source"]["media_type"], "image/png");
  // The picture comes first and the instruction second. Unlike the prompt for plan.md, nothing is
  // framed behind the text, because the file travels as the image block.
  EXPECT_EQ(content[1]["text"], "Summarise the contents of \"Screenshot 2024-01-02.png\" in 3-5 bullets. Use the file content available in your context.");
  // The count is still 6: describing a picture raises no run event and goes to the model by its
  // own path.
  EXPECT_EQ(s.script("return window.__runs.length"), runs);

  // After a restart the tags and the space are still on their files.
  ASSERT_TRUE(stop(app, sp));
  sp = app.start();
  // The name s stays bound to the session from before the restart, so the remaining steps must go
  // through this new reference.
  Session& again = *sp;
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.wait_workspace());
  again.script("document.querySelector('.rail-item[aria-label=Files]').click()");
  ASSERT_TRUE(again.wait_for("return !!document.querySelector('[data-stacks]')", true));
  again.script("document.querySelector('[data-stacks-group=all]').click()");
  ASSERT_TRUE(again.wait_for("return !!document.querySelector('[data-stacks-card=\"plan.md\"]')", true)) << toasts(again);
  // The names are sorted inside the script, so the check does not depend on the order in which the
  // page shows its cards after a restart.
  EXPECT_TRUE(again.wait_for("return [...document.querySelectorAll('[data-stacks-card]')].filter((c) => c.querySelector('[data-stacks-dot]')).map((c) => c.dataset.stacksCard).sort().join(',')",
                             "data.tsv,plan.md"));
  EXPECT_EQ(again.script("return !!document.querySelector('[data-stacks-card=\"plan.md\"] [data-stacks-space-chip]')"), true);
  // The colour itself must have survived too, not just the dot: the green filter has to leave
  // data.tsv and hide plan.md, which is red.
  again.script("document.querySelector('[data-stacks-color-filter=green]').click()");
  EXPECT_TRUE(again.wait_for("return [...document.querySelectorAll('[data-stacks-card]')].map((c) => c.dataset.stacksCard).join(',')", "data.tsv"));
  (void)shots;
}

// A fresh profile whose default folders hold nothing: the Files page says so in
// its own name and adds a folder through the system's folder chooser; Settings →
// Storage offers the same chooser beside the typed path.
TEST(StacksEndToEnd, AnEmptyFilesPageAddsAFolderThroughTheChooser) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  // Both folders lie under Elsewhere, outside the default folders named in the page's text, so the
  // page starts empty although a file exists. Reports holds a file whose card proves the grant;
  // Letters is empty and can be proved only through the list in Settings.
  const fs::path reports = app.home().root() / "Elsewhere" / "Reports";
  write(reports / "q3 summary.txt", "Revenue rose.\n");
  const fs::path letters = app.home().root() / "Elsewhere" / "Letters";
  fs::create_directories(letters);

  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  s.script("document.querySelector('.rail-item[aria-label=Files]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-empty]')", true, 300)) << toasts(s);
  EXPECT_EQ(s.text("return document.querySelector('[data-stacks-empty] .stacks-muted').textContent"),
            "Files reads from the folders granted in Settings → Storage. Default scope is Documents / Desktop / Downloads / Notes. Add another root to widen the view.");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-add-folder]') || {}).textContent", "Add a folder…"));
  app.keep_screenshot("stacks-empty");

  s.script("document.querySelector('[data-stacks-add-folder]').click()");
  // The chooser is a window of the system and not part of the page, so it is found by its title on
  // the app's display and not through the web session.
  ASSERT_TRUE(choose_in_file_dialog(app.display(), "Choose a folder to grant", reports.string())) << "no folder chooser";
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-card=\"q3 summary.txt\"]')", true, 300)) << toasts(s);
  app.keep_screenshot("stacks-folder-added");

  ASSERT_TRUE(open_settings(s, "Storage"));
  // Dumping the path as JSON gives a quoted and escaped string that can stand in the script as it
  // is. The folder added from the Files page must appear here, which shows that both places work
  // on the same list of grants.
  ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.granted-folders code')].map((c) => c.textContent).includes(" + json(reports.string()).dump() + ")", true));
  ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-granted-choose]') || {}).textContent", "Choose folder…"));
  app.keep_screenshot("settings-storage");
  s.script("document.querySelector('[data-granted-choose]').click()");
  ASSERT_TRUE(choose_in_file_dialog(app.display(), "Choose a folder to grant", letters.string())) << "no folder chooser";
  // Letters has no file to show, so its path in the list of granted folders is the proof that the
  // second chooser took effect.
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.granted-folders code')].map((c) => c.textContent).includes(" + json(letters.string()).dump() + ")", true));
}
