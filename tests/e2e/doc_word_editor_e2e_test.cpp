// Documents in the real window: a Word file written by python-docx with an
// equation, a header and a footer of three pictures opens from Files with the
// loss digest in its notice and keeps its header, footer and page setup; the
// formatting bar keeps its height when the link field opens and when the
// comment count changes; Image with the cursor in the last table cell puts the
// picture in that cell, not above the table; in a collaboration session a real
// Ctrl+Z takes back the typing, and the name the session shows for this user
// changes in place. Screenshots are kept.
#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"
#include "support/wait.h"
#include "support/webdriver.h"
#include "xkeys.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

bool ok_run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Child c(argv, env);
  return c.wait(std::chrono::seconds(60)).exit_code == 0;
}

const char* kWordScript = R"PY(
import docx, sys, struct, zlib
from docx.oxml import parse_xml
from docx.shared import Inches
M = 'xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"'
def png(path, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * 4 for _ in range(4))
    def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
d = docx.Document()
d.add_paragraph("The result:")
d.add_paragraph()._p.append(parse_xml(f'<m:oMathPara {M}><m:oMath><m:f><m:num><m:r><m:t>a</m:t></m:r></m:num><m:den><m:r><m:t>b</m:t></m:r></m:den></m:f><m:r><m:t>+</m:t></m:r><m:acc><m:accPr><m:chr m:val="\u20d7"/></m:accPr><m:e><m:r><m:t>v</m:t></m:r></m:e></m:acc></m:oMath></m:oMathPara>'))
d.sections[0].header.paragraphs[0].text = "Quarterly lab report"
f = d.sections[0].footer.paragraphs[0]
for i, c in enumerate([(200, 0, 0), (0, 160, 0), (0, 0, 220)]):
    png(sys.argv[1] + f".{i}.png", c)
    f.add_run().add_picture(sys.argv[1] + f".{i}.png", width=Inches(0.5))
d.sections[0].left_margin = Inches(1.5)
d.save(sys.argv[1])
)PY";

void click_card(Session& s, const std::string& name) {
  s.script(
      "const c = [...document.querySelectorAll('[data-stacks-card]')].find((x) => x.dataset.stacksCard === arguments[0]);"
      "c.dispatchEvent(new MouseEvent('click', {bubbles: true, detail: 1}));",
      {name});
}

const char* kEditor = ".ProseMirror.doc-body";
std::string bar_height(Session& s) { return s.text("return String(Math.round(document.querySelector('.doc-bar-row').getBoundingClientRect().height))"); }

}  // namespace

TEST(DocWordEditorEndToEnd, WordFromFilesBarHeightTablePictureAndSharedUndo) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  const fs::path docs = app.home().root() / "Documents";
  fs::create_directories(docs);
  ASSERT_TRUE(ok_run({"/usr/bin/python3", "-c", kWordScript, (docs / "lab.docx").string()}, app.env()));
  for (int i = 0; i < 3; ++i) fs::remove(docs / ("lab.docx." + std::to_string(i) + ".png"));

  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  record_toasts(s);

  // The Word file opens from Files with what it could not carry named in the notice.
  s.script("document.querySelector('.rail-item[aria-label=Files]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-stacks-card=\"lab.docx\"]')", true)) << toasts(s);
  click_card(s, "lab.docx");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-stacks-open-in]') || {}).textContent", "Open in Docs"));
  s.pointer_click("[data-stacks-open-in]");
  ASSERT_TRUE(s.wait_for("return (window.__toasts || []).some((t) => t.startsWith('Opened lab.docx in Docs — '))", true, 600)) << toasts(s);
  const std::string said = s.text("return window.__toasts.find((t) => t.startsWith('Opened lab.docx in Docs'))");
  EXPECT_NE(said.find("picture"), std::string::npos) << said;
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));
  const json page = s.script("const st = window.__halmTest.workspaceState(); const p = st.packs[st.currentPackId]; return {chrome: p.docChrome || null, setup: p.pageSetup || null, text: JSON.stringify(p.content)}");
  EXPECT_EQ(page["chrome"]["header"], "Quarterly lab report") << page.dump();
  EXPECT_TRUE(page["chrome"].contains("footerPicture")) << page.dump();
  EXPECT_EQ(page["setup"]["marginsTw"]["left"], 2160) << page.dump();
  EXPECT_NE(page["text"].get<std::string>().find("\\\\vec{v}"), std::string::npos) << page["text"];
  app.keep_screenshot("word-opened-from-files");

  // On that page: the bar keeps its height while the link field is open and when a comment is counted.
  const auto select_first = [&] {
    s.script(std::string("const b = document.querySelector('") + kEditor + "'); b.focus(); const r = document.createRange(); r.selectNodeContents(b.querySelector('p')); const sel = getSelection(); sel.removeAllRanges(); sel.addRange(r);");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  };
  const std::string before = bar_height(s);
  select_first();
  s.pointer_click(".doc-bar [aria-label=Link]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[aria-label=\"Link address\"]')", true));
  app.keep_screenshot("doc-bar-link-field");
  EXPECT_EQ(bar_height(s), before) << "the link field changed the bar's height";
  ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[aria-label=\"Link address\"]')", false));
  select_first();
  s.pointer_click(".doc-bar [aria-label=\"Add comment\"]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.doc-comment-pop textarea')", true));
  for (const char* k : {"o", "k"}) ASSERT_TRUE(press_chord(app.display(), {}, k));
  ASSERT_TRUE(s.wait_for("return document.querySelector('.doc-comment-pop textarea').value", "ok"));
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "Return"));
  ASSERT_TRUE(s.wait_for("return document.querySelector('.doc-comments-toggle').textContent", "Comments (1)")) << s.text("return document.querySelector('.doc-comments-toggle').textContent");
  app.keep_screenshot("doc-bar-comment-count");
  EXPECT_EQ(bar_height(s), before) << "the comment count changed the bar's height";

  // A table at the end from the slash menu; the cursor in its last cell; Image puts the picture there.
  s.script(std::string("const b = document.querySelector('") + kEditor + "'); b.focus();");
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "End"));
  ASSERT_TRUE(press_chord(app.display(), {}, "Return"));
  for (const char* k : {"slash", "t", "a", "b", "l", "e"}) ASSERT_TRUE(press_chord(app.display(), {}, k));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(press_chord(app.display(), {}, "Return"));
  ASSERT_TRUE(s.wait_for(std::string("return !!document.querySelector('") + kEditor + " table')", true)) << toasts(s);
  s.pointer_click(std::string(kEditor) + " table tr:last-child td:last-child");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The file chooser answers with a small picture, as a user picking one would.
  s.script(
      "const png = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC'), (c) => c.charCodeAt(0));"
      "const click = HTMLInputElement.prototype.click;"
      "HTMLInputElement.prototype.click = function () { if (this.type !== 'file') return click.call(this);"
      "  const dt = new DataTransfer(); dt.items.add(new File([png], 'dot.png', {type: 'image/png'})); this.files = dt.files; setTimeout(() => this.dispatchEvent(new Event('change')), 300); };");
  const std::string lab = s.text("return window.__halmTest.workspaceState().currentPackId");
  // Where the document's picture is: "cell <row>,<column> of <rows>x<columns>", "after the table" or "above the table".
  const std::string where =
      "const j = arguments[0]; const blocks = j.content || []; const ti = blocks.findIndex((b) => b.type === 'table');"
      "const has = (n) => n.type === 'image' || (n.content || []).some(has);"
      "const t = blocks[ti]; for (let r = 0; r < t.content.length; r++) for (let c = 0; c < t.content[r].content.length; c++)"
      "  if (has(t.content[r].content[c])) return `cell ${r + 1},${c + 1} of ${t.content.length}x${t.content[r].content.length}`;"
      "const ii = blocks.findIndex(has); return ii < 0 ? 'nowhere' : ii > ti ? 'after the table' : 'above the table';";
  const auto picture_at = [&] {
    const json j = hook(s, "docEditorJson", {lab});
    if (!j.contains("ok") || !j["ok"].is_object()) return std::string("nowhere");
    const json v = s.script(where, {j["ok"]});
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  s.pointer_click(".doc-bar [aria-label=Image]");
  ASSERT_TRUE(eventually([&] { return picture_at() != "nowhere"; }, std::chrono::seconds(10))) << toasts(s);
  app.keep_screenshot("doc-table-picture");
  EXPECT_EQ(picture_at(), "cell 3,3 of 3x3");

  // A collaboration session: typing and a real Ctrl+Z go through the shared document.
  s.pointer_click(".doc-collab button");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.doc-collab-indicator')", true));
  // The shared document binds once the room's local store has answered (at most ten seconds).
  std::this_thread::sleep_for(std::chrono::seconds(12));
  s.script(std::string("const b = document.querySelector('") + kEditor + "'); b.focus(); const sel = getSelection(); sel.selectAllChildren(b.querySelector('p')); sel.collapseToEnd();");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (const char* k : {"space", "q", "r", "s"}) ASSERT_TRUE(press_chord(app.display(), {}, k));
  ASSERT_TRUE(s.wait_for(std::string("return document.querySelector('") + kEditor + " p').textContent.endsWith(' qrs')", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "z"));
  EXPECT_TRUE(s.wait_for(std::string("return document.querySelector('") + kEditor + " p').textContent", "The result:"))
      << s.text(std::string("return document.querySelector('") + kEditor + " p').textContent");
  app.keep_screenshot("doc-shared-undo");

  // The session shows this user's name in the bar; changing it there keeps it for the cursor and later comments.
  ASSERT_TRUE(s.wait_for("const b = document.querySelector('.doc-collab-you'); return !!b && b.textContent.startsWith('You: ')", true));
  s.pointer_click(".doc-collab-you");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('input.doc-collab-name')", true));
  ASSERT_TRUE(s.fill("input.doc-collab-name", "Ada Lovelace"));
  app.keep_screenshot("doc-collab-name-editing");
  s.send_keys(s.find("input.doc-collab-name"), "\uE007");
  EXPECT_TRUE(s.wait_for("const b = document.querySelector('.doc-collab-you'); return b ? b.textContent : ''", "You: Ada Lovelace"));
  EXPECT_EQ(s.text("return JSON.parse(localStorage.getItem('halm-collab-user')).name"), "Ada Lovelace");
  app.keep_screenshot("doc-collab-name");
}
