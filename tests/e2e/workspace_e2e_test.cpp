// Workspaces and pages in the real program: edits land in the packs store,
// survive a kill through the crash journal, and archives round-trip into a
// fresh profile; an archive past the caps is refused with nothing written.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/base64.h"
#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

std::string base64_file(const fs::path& p) { return halm::base64::encode(read_file(p)); }

}  // namespace

TEST(WorkspaceEndToEnd, EditsLandInThePacksStoreAndSurviveAKill) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  const std::string page = s->open_first_doc();
  const fs::path db = app.data_dir() / "packs.sqlite3";

  // Typing in the editor is committed, then saved into the packs store.
  json area = s->find(".ProseMirror.doc-body");
  ASSERT_TRUE(area.is_object()) << area;
  s->send_keys(area, "Typed through the window");
  const std::string q = "SELECT content FROM packs WHERE pack_id='" + page + "' AND deleted=0";
  EXPECT_TRUE(wait_sql(db, q, "Typed through the window")) << sqlite_cli(db, q);
  EXPECT_TRUE(s->wait_for("return window.__halmTest.workspaceState().dirty", false));
  app.keep_screenshot("workspace-typed");

  // An edit that reached only the crash journal comes back after a kill.
  json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "Only in the journal"}}}}}}}};
  EXPECT_EQ(hook(*s, "commitPack", {page, doc}), json({{"ok", "landed"}}));
  EXPECT_EQ(hook(*s, "flushCrashJournal"), json({{"ok", {{"durable", true}}}}));
  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  s->end();
  EXPECT_EQ(sqlite_cli(db, q).find("Only in the journal"), std::string::npos) << "saved before the kill: the test proves nothing";
  bool journaled = false;
  for (const auto& e : fs::directory_iterator(app.data_dir() / "intent-journal"))
    journaled = journaled || read_file(e.path()).find("Only in the journal") != std::string::npos;
  EXPECT_TRUE(journaled);

  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  EXPECT_TRUE(s->wait_for("return JSON.stringify(window.__halmTest.workspaceState().packs['" + page + "'] || {}).includes('Only in the journal')", true));
  // The replay saves what it recovered.
  EXPECT_TRUE(wait_sql(db, q, "Only in the journal")) << sqlite_cli(db, q);
  const std::string log = read_file(app.host_log());
  EXPECT_NE(log.find("intent journal REPLAYED docId="), std::string::npos) << log;
}

TEST(WorkspaceEndToEnd, ArchivesRoundTripIntoAFreshProfileAndCapsRefuse) {
  AppUnderTest a;
  ASSERT_TRUE(a.x_ok());
  auto s = a.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  const std::string page = s->open_first_doc();
  json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "Carried across"}}}}}}}};
  EXPECT_EQ(hook(*s, "commitPack", {page, doc}), json({{"ok", "landed"}}));
  EXPECT_EQ(hook(*s, "saveDoc")["ok"]["status"], "saved");
  const fs::path zip = a.out_dir() / "trip.halm.zip";
  const fs::path file = a.out_dir() / "trip.halm.json";
  json exported = hook(*s, "exportArchiveTo", {zip.string()});
  EXPECT_EQ(exported["ok"]["ok"], true) << exported;
  EXPECT_EQ(hook(*s, "exportWorkspaceFileTo", {file.string()}), json({{"ok", nullptr}}));
  ASSERT_TRUE(fs::exists(zip));
  ASSERT_TRUE(fs::exists(file));
  json halm_json = json::parse(read_file(file));
  EXPECT_EQ(halm_json["formatVersion"], "1");
  EXPECT_NE(halm_json["book"]["pages"][page].dump().find("Carried across"), std::string::npos);
  const std::string zip_b64 = base64_file(zip);
  const std::string file_b64 = base64_file(file);
  s->end();

  AppUnderTest b;
  ASSERT_TRUE(b.x_ok());
  auto t = b.start();
  ASSERT_TRUE(t->ok());
  ASSERT_TRUE(t->wait_workspace());
  const fs::path db = b.data_dir() / "packs.sqlite3";
  // The first start saves its new workspace; the count is taken after that.
  ASSERT_TRUE(wait_sql(db, "SELECT count(*) FROM workspaces", "1"));
  const std::string before = sqlite_cli(db, "SELECT count(*) FROM workspaces");

  // An archive whose entries claim to inflate past 500 MB is refused before anything is written.
  const fs::path bomb = b.out_dir() / "bomb.halm.zip";
  Child make({"python3", "-c", R"PY(
import struct, sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("workspace.json", '{"schemaVersion":6,"packs":{"a":{"title":"A","content":{}}}}')
    z.writestr("files/big.bin", b"0" * 1000)
data = bytearray(open(path, "rb").read())
for sig, name_len_at, size_at, name_at in ((b"PK\x01\x02", 28, 24, 46), (b"PK\x03\x04", 26, 22, 30)):
    i = data.find(sig)
    while i >= 0:
        n = struct.unpack_from("<H", data, i + name_len_at)[0]
        if data[i + name_at:i + name_at + n] == b"files/big.bin":
            struct.pack_into("<I", data, i + size_at, 600 * 1024 * 1024)
        i = data.find(sig, i + 4)
open(path, "wb").write(data)
)PY", bomb.string()},
             b.env());
  ASSERT_EQ(make.wait().exit_code, 0);
  json refused = hook(*t, "importArchiveBase64", {base64_file(bomb)});
  EXPECT_EQ(refused, json({{"ok", {{"ok", false}, {"reason", "archive inflates past the 500 MB import cap"}}}})) << refused;
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM workspaces"), before);

  // The real archive imports as a new workspace with the same content.
  json imported = hook(*t, "importArchiveBase64", {zip_b64});
  ASSERT_EQ(imported["ok"]["ok"], true) << imported;
  const std::string ws = imported["ok"]["id"].get<std::string>();
  EXPECT_NE(sqlite_cli(db, "SELECT content FROM packs WHERE ws_id='" + ws + "' AND deleted=0").find("Carried across"), std::string::npos);

  // The .halm.json file opens into the open workspace and is saved there.
  json opened = hook(*t, "openHalmFileBase64", {file_b64, "trip.halm.json"});
  EXPECT_EQ(opened, json({{"ok", {{"ok", true}}}})) << opened;
  EXPECT_EQ(hook(*t, "saveDoc")["ok"]["status"], "saved");
  const std::string open_ws = t->script("return window.__halmTest.workspaceState().ws").get<std::string>();
  EXPECT_NE(sqlite_cli(db, "SELECT content FROM packs WHERE ws_id='" + open_ws + "' AND pack_id='" + page + "' AND deleted=0").find("Carried across"),
            std::string::npos);
  b.keep_screenshot("workspace-imported");
}
