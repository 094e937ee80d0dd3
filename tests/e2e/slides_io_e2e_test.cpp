// Decks in and out of the real program: a .pptx LibreOffice made from a flat
// ODP imported into the slides editor (slides, notes, the notice) and exported
// as .pptx (LibreOffice prints it), Markdown and PDF; hostile decks (a picture
// part inflating past its cap, deeply nested groups, a 50 MB slide) refused or
// cut while the page ticks; a scripted model building and editing a deck with
// the slide tools: create_deck, set_slide keeping a picture, set_deck_style,
// edit_deck; and the same .pptx previewed on the Files page, then opened in Slides.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

// Reads the page that is current when the script runs. Once the model has built its own deck, the
// test looks that one up by id instead.
const char* kDeck = "const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content;";

json deck(Session& s) { return s.script(kDeck); }

void click(Session& s, const std::string& css) { s.script("document.querySelector(arguments[0]).click()", {css}); }

// A picture held as a data URL, so the deck needs no file or server for it. The same text is
// searched for after the model's edits to prove that the picture survived unchanged.
const std::string kPng = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// A flat ODP for Impress: a title, an outline and notes per slide.
std::string flat_odp() {
  // Builds one page of the file. The strings go into the XML as they are, so they must not contain
  // characters such as & or <. Empty notes leave out the notes element altogether, which gives the
  // test one slide with notes and one without.
  auto page = [](int n, const std::string& title, const std::vector<std::string>& bullets, const std::string& notes) {
    std::string items;
    for (const auto& b : bullets) items += "<text:list-item><text:p>" + b + "</text:p></text:list-item>";
    return "<draw:page draw:name=\"p" + std::to_string(n) + "\" draw:master-page-name=\"Default\">"
           "<draw:frame presentation:style-name=\"pr1\" draw:layer=\"layout\" presentation:class=\"title\" svg:x=\"2cm\" svg:y=\"1cm\" svg:width=\"24cm\" svg:height=\"3cm\"><draw:text-box><text:p>" +
           title +
           "</text:p></draw:text-box></draw:frame>"
           "<draw:frame presentation:style-name=\"pr2\" draw:layer=\"layout\" presentation:class=\"outline\" svg:x=\"2cm\" svg:y=\"5cm\" svg:width=\"24cm\" svg:height=\"9cm\"><draw:text-box><text:list>" +
           items + "</text:list></draw:text-box></draw:frame>" +
           (notes.empty() ? "" : "<presentation:notes><draw:frame presentation:class=\"notes\" svg:x=\"2cm\" svg:y=\"14cm\" svg:width=\"17cm\" svg:height=\"10cm\"><draw:text-box><text:p>" + notes +
                                     "</text:p></draw:text-box></draw:frame></presentation:notes>") +
           "</draw:page>";
  };
  // The pages refer to the master "Default" and to the styles pr1 and pr2, so this wrapper has to
  // define them, along with each namespace prefix used. Renaming one here means renaming it in the
  // page builder too.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.presentation\">"
         "<office:styles><style:style style:name=\"Default-title\" style:family=\"presentation\"/><style:style style:name=\"Default-outline1\" style:family=\"presentation\"/></office:styles>"
         "<office:automatic-styles><style:style style:name=\"pr1\" style:family=\"presentation\" style:parent-style-name=\"Default-title\"/>"
         "<style:style style:name=\"pr2\" style:family=\"presentation\" style:parent-style-name=\"Default-outline1\"/></office:automatic-styles>"
         "<office:master-styles><style:master-page style:name=\"Default\"/></office:master-styles><office:body><office:presentation>" +
         page(1, "Field season 2027", {"Three sites", "Twelve volunteers", "Two boats"}, "Welcome everyone and thank the volunteers") +
         page(2, "Risks", {"Weather windows", "Permits"}, "") + "</office:presentation></office:body></office:document>";
}


}  // namespace

// The parts share one running program and must stay in order: the exports use the imported deck,
// the refused files are compared with that same deck, and the Files page at the end needs the
// .pptx converted at the start.
TEST(SlidesIoEndToEnd, ImportAPptxAndBuildADeckThroughTheModel) {
  // The temporary folder and the fake services are declared before the program, so C++ destroys
  // them after it and they are there for as long as it runs.
  TempDir tmp;
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());

  // A .pptx made by LibreOffice Impress from a flat ODP; a copy waits in Documents for the Files page.
  std::ofstream(tmp.path() / "field.fodp") << flat_odp();
  // LibreOffice gets a profile folder of its own inside the temporary folder, so it neither waits
  // for nor changes the user's profile. The same folder is used again for the PDF conversion
  // below.
  auto lo = run_tool({"soffice", "--headless", "-env:UserInstallation=file://" + (tmp.path() / "lo").string(), "--convert-to", "pptx", "--outdir", tmp.path().string(),
                      (tmp.path() / "field.fodp").string()},
                     true);
  ASSERT_EQ(lo.status, 0) << lo.out;
  // The exit status alone does not show that a file was written, so its presence is checked as
  // well.
  ASSERT_TRUE(fs::exists(tmp.path() / "field.pptx")) << lo.out;
  const fs::path documents = app.home().root() / "Documents";
  fs::create_directories(documents);
  // Copied before the program starts and not touched again until the Files page previews it in the
  // last part.
  fs::copy_file(tmp.path() / "field.pptx", documents / "field.pptx");

  auto sp = app.start();
  ASSERT_TRUE(sp->ok());
  ASSERT_TRUE(sp->wait_workspace());
  sp->open_first_doc();
  Session& s = *sp;

  // Imported into a new Slides page: the untouched deck is replaced by the file's slides and notes.
  click(s, ".page-rail .new-page");
  click(s, ".new-page-menu [data-kind=slides]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage .slide-box')", true));
  // The input whose accept list begins with .md takes presentations as well; the editor's picture
  // input is a different one.
  json input = s.find(".slides-editor input[type=file][accept^='.md']");
  ASSERT_TRUE(input.is_object()) << input;
  s.send_keys(input, (tmp.path() / "field.pptx").string());
  EXPECT_TRUE(s.wait_for("const t = document.querySelector('.toast-text'); return t ? t.textContent : ''", "Imported “field.pptx”.", 300))
      << s.text("const t = document.querySelector('.toast-text'); return t ? t.textContent : ''");
  json d = deck(s);
  // Exactly two slides means that the starter slide of the new page is gone and was not kept in
  // front of the imported ones.
  ASSERT_EQ(d["slides"].size(), 2u) << d.dump().substr(0, 1000);
  EXPECT_EQ(d["slides"][0]["heading"], "Field season 2027");
  EXPECT_EQ(d["slides"][0]["notes"], "Welcome everyone and thank the volunteers");
  // The whole outline arrives as one block, a line per bullet with a dash in front.
  EXPECT_EQ(d["slides"][0]["blocks"][0]["content"], "- Three sites\n- Twelve volunteers\n- Two boats");
  EXPECT_EQ(d["slides"][1]["heading"], "Risks");
  // The width comes from the imported file; a new Slides page starts out 1280 wide.
  EXPECT_EQ(d["dims"]["w"], 960);
  EXPECT_TRUE(s.wait_for("return document.querySelectorAll('.slides-stage .slide-block-bullets li').length", 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  app.keep_screenshot("slides-imported-pptx");

  // A prompt reaches the deck's router action and the editor takes its event.
  json routed = hook(s, "routePrompt", json::array({"find risks", "slides"}));
  // Two things are checked apart: the router chose the right action, and the outcome "acted" says
  // that the action was carried out.
  EXPECT_EQ(routed["ok"].value("actionId", ""), "slides.find") << routed.dump();
  EXPECT_EQ(routed["ok"]["outcome"].value("kind", ""), "acted") << routed.dump();
  // The page's navigation steps through the slides (find left the deck on "Risks", the last one).
  for (const char* step : {"previous slide", "next slide"}) {
    // Going back has to come first. With two slides and the last one current, a step forward would
    // have nowhere to go, whereas back and then forward moves 2 → 1 → 2.
    json nav = hook(s, "routePrompt", json::array({step, "slides"}));
    EXPECT_EQ(nav["ok"]["outcome"].value("kind", ""), "acted") << nav.dump();
  }

  // The deck on screen exported in the three formats of the export dialog.
  auto exported = [&](const char* format, const std::string& ext) {
    // The title passed here is "Field season", but the file name is expected to come from the
    // heading "Field season 2027", which gives field-season-2027 plus the ending.
    json x = hook(s, "sheetioExport", {format, "Field season"});
    EXPECT_TRUE(x.contains("ok") && x["ok"].contains("base64")) << x.dump().substr(0, 2000);
    // The lambda returns a value, so ASSERT cannot be used in it. An empty path tells the caller
    // to skip the checks for this format, and the other formats still run.
    if (!x.contains("ok") || !x["ok"].contains("base64")) return fs::path();
    // The deck's file name comes from its first heading.
    EXPECT_EQ(x["ok"].value("filename", ""), "field-season-2027" + ext);
    auto bytes = halm::base64::decode(x["ok"]["base64"].get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    const fs::path out = tmp.path() / ("export" + ext);
    // Binary mode keeps the bytes as decoded, and the temporary stream closes the file before a
    // tool opens it. If decoding failed, an empty file is written and the checks on its contents
    // fail too.
    std::ofstream(out, std::ios::binary) << bytes.value_or("");
    return out;
  };
  // .pptx: LibreOffice prints one 16:9 page per slide with the deck's words.
  if (const fs::path pptx = exported("pptx", ".pptx"); !pptx.empty()) {
    // Written to a folder of its own because LibreOffice names the result export.pdf, the same
    // name the program's own PDF export gets in the temporary folder further down.
    auto pdf = run_tool({"soffice", "--headless", "-env:UserInstallation=file://" + (tmp.path() / "lo").string(), "--convert-to", "pdf", "--outdir", (tmp.path() / "lo-pdf").string(), pptx.string()}, true);
    ASSERT_EQ(pdf.status, 0) << pdf.out;
    auto info = run_tool({"pdfinfo", (tmp.path() / "lo-pdf" / "export.pdf").string()});
    // pdfinfo pads its labels into columns, so the spaces are part of the text searched for.
    EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
    // The dash makes pdftotext write to standard output, where run_tool collects it.
    auto words = run_tool({"pdftotext", (tmp.path() / "lo-pdf" / "export.pdf").string(), "-"});
    for (const char* want : {"Field season 2027", "Twelve volunteers", "Risks"}) EXPECT_NE(words.out.find(want), std::string::npos) << want << "\n" << words.out;
  }
  // Markdown: headings, bullets and notes.
  if (const fs::path md = exported("markdown", ".md"); !md.empty()) {
    const std::string text = read_file(md);
    // The notes are looked for here but not in the PDF checks, which cover just the words on the
    // slides.
    for (const char* want : {"Field season 2027", "- Twelve volunteers", "Risks", "Welcome everyone and thank the volunteers"}) EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // PDF through the core's engine: one page per slide, the words found by poppler.
  if (const fs::path pdf = exported("pdf", ".pdf"); !pdf.empty()) {
    auto info = run_tool({"pdfinfo", pdf.string()});
    EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
    auto words = run_tool({"pdftotext", pdf.string(), "-"});
    for (const char* want : {"Field season 2027", "Twelve volunteers", "Risks"}) EXPECT_NE(words.out.find(want), std::string::npos) << want << "\n" << words.out;
  }

  // Hostile decks: a picture part inflating past 100 MB, groups nested 400 deep, and a body of
  // paragraphs filling a 50 MB slide part.
  const std::string hostile_script = R"PY(
import sys, zipfile
P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
def deck(path, tree, parts={}):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        z.writestr("ppt/presentation.xml", f'<p:presentation {P}><p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>')
        z.writestr("ppt/_rels/presentation.xml.rels", f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="{R}slide" Target="slides/slide1.xml"/></Relationships>')
        z.writestr("ppt/slides/slide1.xml", f'<p:sld {P}><p:cSld><p:spTree>{tree}</p:spTree></p:cSld></p:sld>')
        for name, body in parts.items():
            z.writestr(name, body)
deck(sys.argv[1] + "/bomb.pptx", '<p:pic><p:nvPicPr><p:cNvPr id="2" name="p"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="rB"/></p:blipFill><p:spPr/></p:pic>', {
    "ppt/slides/_rels/slide1.xml.rels": f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rB" Type="{R}image" Target="../media/big.png"/></Relationships>',
    "ppt/media/big.png": b"\0" * (120 * 1048576)})
deck(sys.argv[1] + "/deep.pptx", "<p:grpSp>" * 400 + "</p:grpSp>" * 400)
para = '<a:p><a:r><a:t>word</a:t></a:r></a:p>'
title = '<p:sp><p:nvSpPr><p:cNvPr id="2" name="t"/><p:cNvSpPr/><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:p><a:r><a:t>Huge slide</a:t></a:r></a:p></p:txBody></p:sp>'
body = '<p:sp><p:nvSpPr><p:cNvPr id="3" name="b"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>' + para * (50 * 1048576 // len(para)) + '</p:txBody></p:sp>'
deck(sys.argv[1] + "/huge.pptx", title + body)
)PY";
  // The script writes three small packages with one slide each. The picture is 120 MB of zeros,
  // which compress to very little, so its size shows only on unpacking. The long body repeats a
  // 37-character paragraph 52,428,800 // 37 = 1,416,994 times.
  std::ofstream(tmp.path() / "hostile.py") << hostile_script;
  ASSERT_EQ(run_tool({system_python(), (tmp.path() / "hostile.py").string(), tmp.path().string()}).status, 0);
  // The picture bomb is refused in the importer's worker while the page keeps ticking.
  s.script("window.__ticks = 0; window.__tick = setInterval(() => window.__ticks++, 100);");
  // Taken before the refused files, so that comparing with it afterwards shows that a refused
  // import changes nothing.
  const json before_bomb = deck(s);
  // The input is looked up again for each file, because an element reference is good only while
  // that same node is still in the page.
  input = s.find(".slides-editor input[type=file][accept^='.md']");
  ASSERT_TRUE(input.is_object()) << input;
  s.send_keys(input, (tmp.path() / "bomb.pptx").string());
  // The expected text includes the file name, so the toast left by an earlier import cannot
  // satisfy the wait.
  EXPECT_TRUE(s.wait_for("const t = document.querySelector('.toast-text'); return t ? t.textContent : ''",
                         "Can't import “bomb.pptx” — ppt/media/big.png is too large to import — 100 MB uncompressed (limit 100 MB).", 300))
      << s.text("const t = document.querySelector('.toast-text'); return t ? t.textContent : ''");
  // At one tick per 100 ms, three ticks mean that the page's own thread ran for about 300 ms of
  // the import. An import that blocked the page would hold the timer back.
  EXPECT_GE(s.script("clearInterval(window.__tick); return window.__ticks").get<int>(), 3);
  EXPECT_EQ(deck(s), before_bomb);

  // Nested groups are refused by name; the 50 MB slide is read as one plain text cut short. The page ticks through both.
  const std::string toast = "const t = document.querySelector('.toast-text'); return t ? t.textContent : ''";
  // The counter starts again from zero and runs across both of the next imports, the refused one
  // and the long one.
  s.script("window.__ticks = 0; window.__tick = setInterval(() => window.__ticks++, 100);");
  input = s.find(".slides-editor input[type=file][accept^='.md']");
  ASSERT_TRUE(input.is_object()) << input;
  s.send_keys(input, (tmp.path() / "deep.pptx").string());
  EXPECT_TRUE(s.wait_for(toast, "Can't import “deep.pptx” — ppt/slides/slide1.xml nests its elements too deeply to import.", 300)) << s.text(toast);
  // Still the snapshot from before the first refused file, so it covers both refusals.
  EXPECT_EQ(deck(s), before_bomb);
  input = s.find(".slides-editor input[type=file][accept^='.md']");
  ASSERT_TRUE(input.is_object()) << input;
  s.send_keys(input, (tmp.path() / "huge.pptx").string());
  // This import succeeds but has some 50 MB of XML to read, so its wait is given more room than
  // the others.
  EXPECT_TRUE(s.wait_for(toast, "Imported “huge.pptx”.", 900)) << s.text(toast);
  EXPECT_GE(s.script("clearInterval(window.__tick); return window.__ticks").get<int>(), 3);
  json huge = deck(s);
  // A single slide shows that the file took the place of the two slides that were there and was
  // not added after them.
  ASSERT_EQ(huge["slides"].size(), 1u) << huge.dump().substr(0, 600);
  EXPECT_EQ(huge["slides"][0]["heading"], "Huge slide");
  const std::string cut = huge["slides"][0]["blocks"][0].value("content", "");
  // The paragraphs are joined by spaces into one running text and do not become separate lines or
  // blocks.
  EXPECT_TRUE(cut.starts_with("word word word")) << cut.substr(0, 200);
  // Uncut, about 1.4 million words of four letters and a space would come to some 7 million bytes,
  // so this limit proves that the text was shortened.
  EXPECT_LE(cut.size(), 200000u);

  // A scripted model builds a deck by reference, then edits it keeping its picture.
  use_fake_hub(s, fakes);
  json cover = {{"heading", "Harbour plan"}, {"subheading", "Spring works"}};
  // The frame's x of 60 and the picture data are what the check after the edits uses to recognise
  // this block.
  json picture = {{"type", "image"}, {"content", kPng}, {"meta", "quay photo"}, {"frame", {{"x", 60}, {"y", 30}, {"width", 30}, {"height", 40}}}};
  // Bullets and a picture block are given together; the bullets are expected to become the slide's
  // first block.
  json quay = {{"heading", "The quay"}, {"bullets", json::array({"Repair the wall", "New lights"})}, {"blocks", json::array({picture})}};
  json create = {{"title", "Harbour plan"}, {"slides", json::array({cover, quay})}};
  // The tool call and the closing answer are laid down before the prompt is delivered, so the fake
  // model has its reply ready when the program asks.
  script_turn(fakes, {{{"agent_tools_agent_doc_create_deck_headless", create}}}, "Deck made.");
  deliver(s, "test:agent:run", {{"prompt", "Make a harbour deck"}, {"showMs", 0}});
  // The last argument counts turns from 0, so the editing turn below waits for 1. On failure the
  // whole agent trace is printed.
  ASSERT_TRUE(turn_ended(s, "answer", 0)) << agent_trace(s).dump(1);
  const std::string made = last_of(agent_trace(s), "tool_end")["result"].get<std::string>();
  std::smatch m;
  // The page id is known only from the tool's reply, in the brackets after the title. The match
  // points into made, which is why the reply is kept in a named string.
  ASSERT_TRUE(std::regex_search(made, m, std::regex("Created presentation \"Harbour plan\" \\(([^)]+)\\) with 2 slide\\(s\\) \\+ images\\."))) << made;
  const std::string page = m[1];

  // Index 1 is the second slide. The call gives a heading and bullets but no blocks, so the
  // picture has to be carried over from the slide as it was.
  json set = {{"doc", page}, {"index", 1}, {"heading", "The quay, rebuilt"}, {"bullets", json::array({"Repair the wall", "New lights", "Wider steps"})}};
  // The style is given in words and stored in the deck's own terms: the checks below expect the
  // shell "clean" for "light" and the accent hue 175 for "teal".
  json style = {{"deck_id", page}, {"shell", "light"}, {"accent", "teal"}};
  json edit = {{"deck_id", page}, {"old_string", "Spring works"}, {"new_string", "Spring and summer works"}};
  script_turn(fakes, {{{"agent_tools_slides_set_slide_both", set}}, {{"agent_tools_slides_set_deck_style_both", style}}, {{"agent_tools_slides_edit_deck_both", edit}}}, "Edited.");
  deliver(s, "test:agent:run", {{"prompt", "Update the harbour deck"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(s, "answer", 1)) << agent_trace(s).dump(1);
  // Looked up by the id from the tool's reply, whichever page is current. The text is left without
  // a semicolon so that a path such as .slides[1].heading can be added to it.
  const std::string at = "return window.__halmTest.workspaceState().packs['" + page + "'].content";
  EXPECT_TRUE(s.wait_for(at + ".slides[1].heading", "The quay, rebuilt")) << s.script(at).dump().substr(0, 1500);
  // Read once the new heading is in place; the remaining checks share this one snapshot.
  json harbour = s.script(at);
  EXPECT_EQ(harbour["theme"]["shell"], "clean");
  EXPECT_EQ(harbour["theme"]["accentH"], 175);
  EXPECT_EQ(harbour["slides"][0]["subheading"], "Spring and summer works") << harbour["slides"][0].dump();
  // The picture is searched for by type, data and position, so the check does not depend on which
  // place it has among the blocks.
  bool picture_kept = false;
  for (const auto& b : harbour["slides"][1]["blocks"])
    if (b["type"] == "image" && b["content"] == kPng && b["frame"]["x"] == 60) picture_kept = true;
  EXPECT_TRUE(picture_kept) << harbour["slides"][1].dump();
  EXPECT_EQ(harbour["slides"][1]["blocks"][0]["content"], "- Repair the wall\n- New lights\n- Wider steps");
  // The deck the model made must also be the page on screen, which the screenshot below relies on.
  EXPECT_TRUE(s.wait_for("return window.__halmTest.workspaceState().currentPackId", page));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  app.keep_screenshot("slides-agent-deck");

  // The Files page previews the .pptx through the deck's own preview: its first slide, the strip, the count;
  // "Open in Slides" makes it a new page.
  s.script("document.querySelector('.rail-item[aria-label=Files]').click()");
  // The card stands for the copy put into Documents before the program started.
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-card=\"field.pptx\"]')", true, 300)) << toasts(s);
  // Built by hand so that the event carries detail 1, the click count of a single click.
  s.script("document.querySelector('[data-stacks-card=\"field.pptx\"]').dispatchEvent(new MouseEvent('click', {bubbles: true, detail: 1}))");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.deck-preview-count') || {}).textContent", "2 slide(s)", 300)) << toasts(s);
  // The labels count from 1 and cut the heading at 16 characters, so "Field season 2027" loses its
  // last digit while "Risks" stays whole.
  EXPECT_EQ(s.script("return [...document.querySelectorAll('.deck-preview-strip li')].map((li) => li.textContent)"), json({"1 · Field season 202", "2 · Risks"}));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.deck-preview-stage .slide-box')", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  app.keep_screenshot("slides-pptx-preview");
  click(s, ".deck-preview-open");
  // Gives an empty string until the current page is a Slides page other than the model's deck, so
  // the wait below cannot be met by the page that was open before. Dumping the id as JSON puts it
  // into the script as a quoted string.
  const std::string opened =
      "const st = window.__halmTest.workspaceState(); const p = st.packs[st.currentPackId];"
      "return p && p.canvasType === 'slides' && st.currentPackId !== " + json(page).dump() + " ? p.content.slides.map((x) => x.heading).join(' | ') : ''";
  EXPECT_TRUE(s.wait_for(opened, "Field season 2027 | Risks", 300)) << s.script(kDeck).dump().substr(0, 600);
  // The headings come from the stored page; the three list items show that its first slide is also
  // drawn on the stage.
  EXPECT_TRUE(s.wait_for("return document.querySelectorAll('.slides-stage .slide-block-bullets li').length", 3));
}
