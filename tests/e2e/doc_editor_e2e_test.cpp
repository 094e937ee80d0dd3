// The rich document editor in the real program: typed text reaches the packs
// store, a real Ctrl+Z undoes in the editor, store-side writes show in the open
// editor or are refused without touching the stored row, node ids survive a
// restart, script links are emptied, and pictures from this machine are never
// fetched.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>

#include "support/loopback_http_server.h"
#include "support/process.h"
#include "support/webdriver.h"
#include "xkeys.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

bool wait_clean(Session& s) { return s.wait_for("return window.__halmTest.workspaceState().dirty", false); }

std::set<std::string> node_ids(const std::string& text) {
  std::set<std::string> out;
  static const std::regex id(R"re("dataNodeId":"([0-9a-f-]{36})")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it) out.insert((*it)[1]);
  return out;
}

const char* kEditor = ".ProseMirror.doc-body";

std::string editor_text(Session& s) { return s.text(std::string("return document.querySelector('") + kEditor + "').textContent"); }

}  // namespace

TEST(DocEditorEndToEnd, TypingUndoWritesLinksPicturesAndIds) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  const std::string page = s->open_first_doc();
  const fs::path db = app.data_dir() / "packs.sqlite3";
  const std::string row = "SELECT content FROM packs WHERE pack_id='" + page + "' AND deleted=0";

  // Typed text reaches the store.
  json area = s->find(kEditor);
  ASSERT_TRUE(area.is_object()) << area;
  s->send_keys(area, "Typed into the rich editor");
  EXPECT_TRUE(wait_sql(db, row, "Typed into the rich editor")) << sqlite_cli(db, row);

  // A real Ctrl+Z takes back the last typing in the editor.
  s->script(std::string("const b = document.querySelector('") + kEditor + "'); b.focus(); const r = window.getSelection(); r.selectAllChildren(b); r.collapseToEnd();");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (const char* k : {"x", "y", "z"}) ASSERT_TRUE(press_chord(app.display(), {}, k));
  ASSERT_TRUE(s->wait_for(std::string("return document.querySelector('") + kEditor + "').textContent.includes('xyz')", true));
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "z"));
  EXPECT_TRUE(s->wait_for(std::string("return document.querySelector('") + kEditor + "').textContent.includes('xyz')", false));
  EXPECT_NE(editor_text(*s).find("Typed into the rich editor"), std::string::npos);
  ASSERT_TRUE(wait_clean(*s));

  // An insert sent while the page is on screen shows its blocks, with one commit.
  const int seq = hook(*s, "docCommitSeq")["ok"].get<int>();
  json ins = hook(*s, "docInsertMarkdown", {page, "## Inserted heading\n\n- one\n- two"});
  ASSERT_EQ(ins["ok"]["landed"], true) << ins;
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.ProseMirror h2')].some((h) => h.textContent === 'Inserted heading')", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(hook(*s, "docCommitSeq")["ok"].get<int>(), seq + 1);

  // A script link lands with an empty href.
  ins = hook(*s, "docInsertMarkdown", {page, "[bad link](javascript:alert(1))"});
  ASSERT_EQ(ins["ok"]["landed"], true) << ins;
  EXPECT_TRUE(wait_sql(db, row, "\"href\":\"\"")) << sqlite_cli(db, row);
  EXPECT_EQ(s->text("const a = [...document.querySelectorAll('.ProseMirror a')].find((x) => x.textContent === 'bad link'); return a ? a.getAttribute('href') : 'missing'"), "");

  // A whole replacement inside a run that would drop a picture is refused; the row stays byte for byte.
  ins = hook(*s, "docInsertMarkdown", {page, "![kept picture](data:image/png;base64,iVBORw0KGgo=)"});
  ASSERT_EQ(ins["ok"]["landed"], true) << ins;
  ASSERT_TRUE(wait_sql(db, row, "kept picture"));
  ASSERT_TRUE(wait_clean(*s));
  const std::string whole_row = "SELECT * FROM packs WHERE pack_id='" + page + "'";
  const std::string before = sqlite_cli(db, whole_row);
  json replacement = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "replacement"}}}}}}}};
  json refused = hook(*s, "docWriteInRun", {page, replacement});
  ASSERT_EQ(refused["ok"]["landed"], false) << refused;
  EXPECT_EQ(refused["ok"]["refusal"].get<std::string>().rfind("(REFUSED: your replacement contains none of this document's 1 image (\"kept picture\").", 0), 0u) << refused;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(sqlite_cli(db, whole_row), before);
  EXPECT_EQ(editor_text(*s).find("replacement"), std::string::npos);

  // A picture on this machine is not fetched, and "Load image" refuses its host.
  LoopbackHttpServer srv(R"({"responses":[{"status":200,"body":"x"}]})", LoopbackHttpServer::Scheme::Http);
  ins = hook(*s, "docInsertMarkdown", {page, "![remote](" + srv.url("/pic.png?q=secret") + ")"});
  ASSERT_EQ(ins["ok"]["landed"], true) << ins;
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.doc-image-placeholder')].some((p) => p.textContent.includes('Picture from 127.0.0.1'))", true));
  s->script("document.querySelector('.doc-image-load').click()");
  EXPECT_TRUE(s->wait_for("return document.body.innerText.includes('cannot be loaded')", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(s->script("return document.querySelectorAll('.ProseMirror img[src^=\"http\"]').length").get<int>(), 0);

  // Every node id survives a restart, and opening the page adds none.
  ASSERT_TRUE(wait_clean(*s));
  const std::set<std::string> stored = node_ids(sqlite_cli(db, row));
  ASSERT_GE(stored.size(), 6u);
  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  s->end();
  s = app.start();
  ASSERT_TRUE(s->wait_workspace());
  hook(*s, "navigateTo", {page});
  ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().currentPackId === '" + page + "' && !!document.querySelector('" + kEditor + "')", true));
  json live = hook(*s, "docEditorJson", {page});
  EXPECT_EQ(node_ids(live["ok"].dump()), stored);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(node_ids(sqlite_cli(db, row)), stored);
}

TEST(DocEditorEndToEnd, ARichPageAsTheUserSeesIt) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  const std::string page = s->open_first_doc();
  const std::string md =
      "# Field report\n\nA *short* note with **bold** words, a [link](https://example.org) and inline maths $e^{i\\pi} + 1 = 0$.\n\n"
      "## Tasks\n\n- [x] Collect samples\n- [ ] Write the summary\n\n"
      "## Figures\n\n| Site | Count | Share |\n|---|--:|:-:|\n| North | 12 | 40% |\n| South | 18 | 60% |\n\n"
      "```python\ndef total(xs):\n    return sum(xs)\n```\n\n"
      "$$\n\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n\n$$\n\n> A quotation to close.";
  s->script("document.querySelector('.doc-title') && document.querySelector('.doc-title').blur()");
  json ins = hook(*s, "docInsertMarkdown", {page, md});
  ASSERT_EQ(ins["ok"]["landed"], true) << ins;
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.ProseMirror table') && !!document.querySelector('.ProseMirror .katex') && !!document.querySelector('.ProseMirror ul[data-type=taskList]') && !!document.querySelector('.ProseMirror pre')", true));
  EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.ProseMirror .katex-display').length", 1));
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.ProseMirror pre .hljs-keyword')", true));
  app.keep_screenshot("doc-editor-rich-page");
}
