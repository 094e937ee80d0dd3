// The Atlas in the real window: workspaces listed and renamed in place, a
// folder imported, one exported, one moved to the Trash and restored whole,
// never-touched pages cleaned up, and a switch from the list.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

// The digest of one workspace as the Atlas shows it.
json digest(Session& s, const std::string& ws) {
  json all = hook(s, "atlasDigests");
  return all["ok"].contains(ws) ? all["ok"][ws] : json();
}

std::string titles_of(const json& d) {
  std::string out;
  for (const auto& p : d["pages"]) out += p["title"].get<std::string>() + "|";
  return out;
}

bool click(Session& s, const std::string& css) {
  return s.script("const e = document.querySelector(" + json(css).dump() + "); if (!e) return false; e.click(); return true;") == json(true);
}

bool wait_toast(Session& s, const std::string& needle) {
  return s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.includes(" + json(needle).dump() + "))", true);
}

}  // namespace

TEST(AtlasEndToEnd, TheWorkspaceActionsTrashAndCleanUpWork) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  const fs::path db = app.data_dir() / "packs.sqlite3";

  std::map<std::string, std::string> ids;
  for (const char* t : {"Alpha", "Beta", "Gamma"}) {
    json r = hook(*s, "newWorkspace", {t});
    ASSERT_TRUE(r["ok"].is_string()) << r;
    ids[t] = r["ok"].get<std::string>();
  }
  // Gamma and Beta each get a written page and a new blank one. A new page
  // made and left blank for another is removed on the way.
  for (const char* t : {"Gamma", "Beta"}) {
    ASSERT_TRUE(hook(*s, "switchWorkspace", {ids[t]})["err"].is_null());
    ASSERT_TRUE(hook(*s, "addPages", {1, "Written"})["ok"].is_array());
    const json left = hook(*s, "createPage", {"doc"});
    ASSERT_TRUE(left["ok"].is_string()) << left;
    ASSERT_TRUE(hook(*s, "createPage", {"doc"})["ok"].is_string());
    EXPECT_TRUE(s->wait_for("return window.__halmTest.workspaceState().items.includes('" + left["ok"].get<std::string>() + "')", false)) << t;
    EXPECT_EQ(s->text("return window.__halmTest.workspaceState().items.length"), "4") << t;
    ASSERT_EQ(hook(*s, "saveDoc")["ok"]["status"], "saved");
  }

  // The apps rail opens the Atlas: every workspace is listed.
  ASSERT_TRUE(click(*s, "[aria-label=\"Atlas\"]"));
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.atlas-row[data-ws-id]').length", 4)) << s->text("return document.body.innerText");
  EXPECT_TRUE(s->wait_for("return document.querySelector('.atlas-group').textContent", "Today"));

  // Rename in place: the index, the list and the stored record take the new title.
  const std::string beta_input = ".atlas-row[data-ws-id=\"" + ids["Beta"] + "\"] input.atlas-title";
  s->script("const i = document.querySelector(" + json(beta_input).dump() + "); i.focus(); i.select();");
  s->send_keys(s->find(beta_input), "Beta renamed\xee\x80\x87");  // U+E007: Enter
  EXPECT_TRUE(s->wait_for("return window.__halmTest.atlasDigests().then((d) => d['" + ids["Beta"] + "'].title)", "Beta renamed"));
  for (int i = 0; i < 100 && sqlite_cli(db, "SELECT title FROM workspaces WHERE ws_id='" + ids["Beta"] + "'").find("Beta renamed") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(sqlite_cli(db, "SELECT title FROM workspaces WHERE ws_id='" + ids["Beta"] + "'").find("Beta renamed"), std::string::npos);

  // A folder of Markdown and text becomes a workspace; the Word file is listed as skipped.
  const fs::path folder = app.out_dir() / "Field notes";
  fs::create_directories(folder);
  write_file(folder / "monday.md", "# Monday\nRain all day.\n");
  write_file(folder / "tuesday.txt", "Sun at last.\n");
  write_file(folder / "report.docx", "PK\x03\x04 not really a document");
  write_file(folder / "photo.png", "not importable");
  json imported = hook(*s, "atlasImportFolder", {folder.string()});
  ASSERT_TRUE(imported["ok"].is_string()) << imported;
  const std::string notes = imported["ok"].get<std::string>();
  EXPECT_TRUE(wait_toast(*s, "Imported 2 of 3 document(s) → “Field notes”. Skipped report.docx:"));
  EXPECT_EQ(s->text("return window.__halmTest.workspaceState().ws"), notes);
  EXPECT_EQ(titles_of(digest(*s, notes)), "monday|tuesday|");

  // Export one to an archive.
  const fs::path zip = app.out_dir() / "notes.halm.zip";
  json exported = hook(*s, "exportArchiveTo", {zip.string()});
  EXPECT_EQ(exported["ok"]["ok"], true) << exported;
  EXPECT_TRUE(fs::exists(zip));

  // Move Alpha to the Trash from its row, then restore it whole from the Trash.
  ASSERT_TRUE(hook(*s, "openSurface", {"atlas"})["ok"].is_string());
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.atlas-row[data-ws-id=\"" + ids["Alpha"] + "\"]')", true));
  const json alpha_before = digest(*s, ids["Alpha"]);
  ASSERT_TRUE(click(*s, ".atlas-row[data-ws-id=\"" + ids["Alpha"] + "\"] .atlas-trash"));
  EXPECT_TRUE(wait_toast(*s, "Moved “Alpha” to Trash"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-trash-id=\"" + ids["Alpha"] + "\"]')", true));
  EXPECT_FALSE(s->text("return document.querySelector('.atlas-list').innerText").find("Alpha") != std::string::npos);
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM packs WHERE ws_id='" + ids["Alpha"] + "' AND deleted=0"), "0");
  ASSERT_TRUE(click(*s, "[data-trash-id=\"" + ids["Alpha"] + "\"] button"));
  EXPECT_TRUE(wait_toast(*s, "Restored “Alpha”"));
  // It comes back (under a new id) with its pages as they were.
  const std::string alpha_row =
      "[...document.querySelectorAll('.atlas-row[data-ws-id]')].find((r) => r.querySelector('input.atlas-title').value === 'Alpha')?.dataset.wsId ?? ''";
  ASSERT_TRUE(s->wait_for("return (" + alpha_row + ") !== ''", true));
  const std::string alpha = s->text("return " + alpha_row);
  EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-trash-id]')", true));
  const json alpha_after = digest(*s, alpha);
  EXPECT_EQ(alpha_after["title"], "Alpha");
  EXPECT_EQ(titles_of(alpha_after), titles_of(alpha_before));
  EXPECT_EQ(alpha_after["counts"], alpha_before["counts"]);

  // Clean-up: after a restart the blank pages of Gamma and Beta come from an
  // earlier session; two hours on, they go. The written pages stay, and so do
  // the pages each workspace started with (nobody made those).
  s->end();
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  ASSERT_TRUE(hook(*s, "openSurface", {"atlas"})["ok"].is_string());
  // The list settles once the start-up has read the stored workspaces again.
  EXPECT_TRUE(s->wait_for("return document.querySelector(" + json(beta_input).dump() + ")?.value", "Beta renamed"));
  hook(*s, "advanceAtlasClock", {2 * 3600 * 1000});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[title^=\"Remove never-touched\"]')", true));
  ASSERT_TRUE(click(*s, "[title^=\"Remove never-touched\"]"));
  ASSERT_TRUE(s->wait_for("return document.querySelector('.atlas-confirm strong')?.textContent ?? ''", "Remove 2 empty pages?")) << s->text("return document.body.innerText");
  const std::string listed = s->text("return document.querySelector('.atlas-confirm ul').innerText");
  EXPECT_NE(listed.find("Untitled page (Gamma)"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Untitled page (Beta renamed)"), std::string::npos) << listed;
  app.keep_screenshot("atlas-cleanup-confirm");
  ASSERT_TRUE(click(*s, ".atlas-confirm button.danger"));
  EXPECT_TRUE(wait_toast(*s, "Removed 2 empty pages"));
  for (const char* t : {"Gamma", "Beta"}) EXPECT_TRUE(s->wait_for("return window.__halmTest.atlasDigests().then((d) => d['" + ids[t] + "'].pages.length)", 2)) << t;

  // Switching from the list opens that workspace.
  ASSERT_TRUE(hook(*s, "switchWorkspace", {ids["Gamma"]})["err"].is_null());
  ASSERT_TRUE(hook(*s, "openSurface", {"atlas"})["ok"].is_string());
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.atlas-row[data-ws-id=\"" + ids["Beta"] + "\"] button.atlas-open')", true));
  ASSERT_TRUE(click(*s, ".atlas-row[data-ws-id=\"" + ids["Beta"] + "\"] button.atlas-open"));
  EXPECT_TRUE(s->wait_for("return window.__halmTest.workspaceState().ws", ids["Beta"]));
  ASSERT_TRUE(hook(*s, "openSurface", {"atlas"})["ok"].is_string());
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.atlas-row[data-ws-id]').length", 5));
  app.keep_screenshot("atlas");
}
