// Document import and export in the real program: the importer's sandbox runs
// its parser in a worker that a budget can stop while the page keeps ticking;
// a Word file lands as a new page with its notice, a zip bomb is refused, and
// a page exports as a PDF that poppler reads and a Word file python-docx reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "common/base64.h"
#include "support/webdriver.h"
#include "xkeys.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

TEST(DocImportExportEndToEnd, AirlockImportAndExport) {
  TempDir tmp;
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_test_bridge());
  s.open_first_doc();

  // The worker tier runs inside the sealed frame, away from the page.
  json echo = hook(s, "docioAirlockProbe", {"echo", 5000});
  ASSERT_TRUE(echo.contains("ok")) << echo.dump() << "\n" << read_file(app.host_log());
  EXPECT_EQ(echo["ok"]["ok"]["model"], json({{"n", 3}, {"worker", true}})) << echo.dump();

  // A parse that never ends is stopped on budget; the page's timer kept ticking meanwhile.
  json hang = hook(s, "docioAirlockProbe", {"hang", 2000});
  ASSERT_TRUE(hang.contains("ok")) << hang.dump();
  const json& h = hang["ok"];
  ASSERT_TRUE(h.contains("refusal")) << h.dump();
  EXPECT_EQ(h["refusal"]["kind"], "budget") << h.dump();
  EXPECT_EQ(h["refusal"]["killed"], true) << h.dump();
  EXPECT_GE(h["ticks"].get<int>(), 12) << "the page's timer stalled while the engine ran: " << h.dump();
  EXPECT_EQ(hook(s, "docioFrames")["ok"], 0) << "the Airlock's frame outlived its run";

  // A Word file made by pandoc lands as a new page with its title.
  write_file(tmp.path() / "in.md", "# Field Report\n\nThe **river** rose.\n\n- one\n- two\n\n| A | B |\n|---|---|\n| 1 | 2 |\n");
  ASSERT_EQ(run_tool({"pandoc", (tmp.path() / "in.md").string(), "-o", (tmp.path() / "in.docx").string()}).status, 0);
  json landed = hook(s, "docioImportBytes", {"Field.docx", halm::base64::encode(read_file(tmp.path() / "in.docx"))});
  ASSERT_TRUE(landed.contains("ok")) << landed.dump();
  EXPECT_EQ(landed["ok"]["landed"], true) << landed.dump() << "\n" << read_file(app.host_log());
  EXPECT_EQ(landed["ok"]["via"], "native-docx") << landed.dump();
  EXPECT_EQ(landed["ok"]["message"], "Imported \"Field.docx\" as a new page.") << landed.dump();
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ProseMirror') && document.querySelector('.ProseMirror').textContent.includes('The river rose.')", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  app.keep_screenshot("doc-imported-word-page");

  // A text PDF lands as a page with its picture; an image-only one is refused as scanned.
  ASSERT_EQ(run_tool({"convert", "-size", "120x60", "xc:#d04020", (tmp.path() / "gauge.png").string()}).status, 0);
  // Its bold, italic and coloured words keep their look, and every piece its size in pt.
  write_file(tmp.path() / "p.md", "# Survey Notes\n\nThe gauge read four metres at dawn. It was **still** *rising* \\textcolor{red}{fast}.\n\n![](" + (tmp.path() / "gauge.png").string() + ")\n");
  ASSERT_EQ(run_tool({"pandoc", (tmp.path() / "p.md").string(), "-o", (tmp.path() / "p.pdf").string()}).status, 0);
  json pdfin = hook(s, "docioImportBytes", {"survey.pdf", halm::base64::encode(read_file(tmp.path() / "p.pdf"))});
  ASSERT_TRUE(pdfin.contains("ok")) << pdfin.dump();
  EXPECT_EQ(pdfin["ok"]["landed"], true) << pdfin.dump() << "\n" << read_file(app.host_log());
  EXPECT_EQ(pdfin["ok"]["title"], "Survey Notes") << pdfin.dump();
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ProseMirror') && document.querySelector('.ProseMirror').textContent.includes('four metres')", true));
  EXPECT_EQ(s.script("const q = (sel) => [...document.querySelectorAll('.ProseMirror p ' + sel)].map((e) => e.textContent);"
                   "return [q('strong').join('|'), q('em').join('|'),"
                   " [...document.querySelectorAll('.ProseMirror span[style]')].filter((e) => e.style.color === 'rgb(255, 0, 0)').map((e) => e.textContent.trim()).join('|'),"
                   " [...document.querySelectorAll('.ProseMirror p span[style]')].every((e) => /^[0-9.]+pt$/.test(e.style.fontSize))]"),
            json::parse(R"(["still", "rising", "fast", true])"));
  EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.ProseMirror img')].some((i) => i.getAttribute('src').startsWith('data:image/png;base64,') && i.naturalWidth === 120)", true))
      << pdfin.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  app.keep_screenshot("doc-imported-pdf-page");
  const std::string blank =
      "%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n"
      "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n";
  json scan = hook(s, "docioImportBytes", {"scan.pdf", halm::base64::encode(blank)});
  ASSERT_TRUE(scan.contains("ok")) << scan.dump();
  EXPECT_EQ(scan["ok"]["code"], "EMPTY_RESULT") << scan.dump();

  // A package whose entry inflates past its cap while claiming 1000 bytes is refused, and nothing lands.
  std::string bomb_script = R"PY(
import sys, zlib, struct
data = zlib.compressobj(9, zlib.DEFLATED, -15)
body = data.compress(b"\0" * (120 * 1048576)) + data.flush()
name = b"word/document.xml"
local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0, 0, len(body), 1000, len(name), 0) + name + body
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 8, 0, 0, 0, len(body), 1000, len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), len(local), 0)
open(sys.argv[1], "wb").write(local + central + end)
)PY";
  write_file(tmp.path() / "bomb.py", bomb_script);
  ASSERT_EQ(run_tool({system_python(), (tmp.path() / "bomb.py").string(), (tmp.path() / "bomb.docx").string()}).status, 0);
  json bomb = hook(s, "docioImportBytes", {"bomb.docx", halm::base64::encode(read_file(tmp.path() / "bomb.docx"))});
  ASSERT_TRUE(bomb.contains("ok")) << bomb.dump();
  EXPECT_EQ(bomb["ok"]["code"], "TOO_LARGE") << bomb.dump();
  EXPECT_NE(bomb["ok"]["error"].get<std::string>().find("too large to import"), std::string::npos) << bomb.dump();

  // The page on screen (the imported PDF's) exports as a PDF poppler reads, and as a Word file python-docx reads.
  json pdf = hook(s, "docioExportPage", {"pdf"});
  ASSERT_TRUE(pdf.contains("ok") && pdf["ok"].contains("base64")) << pdf.dump();
  write_file(tmp.path() / "out.pdf", halm::base64::decode(pdf["ok"]["base64"].get<std::string>()).value());
  auto info = run_tool({"pdfinfo", (tmp.path() / "out.pdf").string()});
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Pages:"), std::string::npos) << info.out;
  auto text = run_tool({"pdftotext", (tmp.path() / "out.pdf").string(), "-"});
  EXPECT_NE(text.out.find("The gauge read four metres at dawn."), std::string::npos) << text.out;

  json docx = hook(s, "docioExportPage", {"docx"});
  ASSERT_TRUE(docx.contains("ok") && docx["ok"].contains("base64")) << docx.dump();
  write_file(tmp.path() / "out.docx", halm::base64::decode(docx["ok"]["base64"].get<std::string>()).value());
  auto read = run_tool({system_python(), "-c", "import docx,sys; print('|'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))", (tmp.path() / "out.docx").string()});
  EXPECT_NE(read.out.find("The gauge read four metres at dawn."), std::string::npos) << read.out;

  for (const char* fmt : {"md", "html", "latex"}) {
    json out = hook(s, "docioExportPage", {fmt});
    ASSERT_TRUE(out.contains("ok") && out["ok"].contains("base64")) << fmt << out.dump();
    EXPECT_NE(halm::base64::decode(out["ok"]["base64"].get<std::string>()).value().find("four metres"), std::string::npos) << fmt;
  }

  // As a book, the export holds every document of the workspace, each under its title.
  json book = hook(s, "docioExportPage", {"md", "book"});
  ASSERT_TRUE(book.contains("ok") && book["ok"].contains("base64")) << book.dump();
  const std::string book_md = halm::base64::decode(book["ok"]["base64"].get<std::string>()).value();
  EXPECT_NE(book_md.find("## Field Report"), std::string::npos) << book_md;
  EXPECT_NE(book_md.find("The **river** rose."), std::string::npos) << book_md;
  EXPECT_NE(book_md.find("four metres"), std::string::npos) << book_md;
  EXPECT_NE(book_md.find("## Survey Notes"), std::string::npos) << book_md;

  // The export dialog offers the document's formats, for the page or the whole workspace as one book.
  ASSERT_TRUE(press_chord(app.display(), {"Control_L", "Shift_L"}, "e"));
  EXPECT_TRUE(s.wait_for("return document.body.textContent.includes('LaTeX')", true));
  EXPECT_TRUE(s.wait_for("return document.body.textContent.includes('as one book')", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  app.keep_screenshot("doc-export-dialog");
}
