// The command glue: argument reading, the operation log around local file
// bodies, and the replies, driven through the dispatcher.
#include <gtest/gtest.h>

#include "app/command.h"
#include "common/wire.h"
#include "files/asset_grant.h"
#include "files/private_home.h"
#include "files/support.h"
#include "support/command_harness.h"

namespace halm::files {
namespace {

using halm::testing::call_command;
using testing::TempDir;
using testing::uri;
using testing::write_file;

// Turns raw text into a quoted, escaped JSON string, so temp paths can be spliced into the
// argument objects that these tests build by hand.
std::string json(const std::string& s) { return wire::json_string(s); }

// Required keys in the order each command reads them; a call missing the
// n-th key (with the earlier ones given) names that key.
TEST(Commands, RegisteredWithModesAndArgumentOrder) {
  // Each case starts from an empty argument object and adds one key per round. For
  // local_fs_search, {} must name uri, {"uri":"x"} must name scopeRoots, and the same with
  // "scopeRoots":[] must name query. The object with every key present is never sent, so commands
  // such as delete_secret_file or system_cache_trash do not get to act on the placeholder values.
  struct Case {
    std::string name;
    cmd::Mode mode;
    std::vector<std::string> required;
  };
  // The order inside each key list is part of the check: swapping two keys makes the loop expect
  // the wrong name. A command with an empty list, such as system_caches_list, is only looked up
  // here and not called.
  const Case cases[] = {
      {"local_fs_list_dir", cmd::Mode::Async, {"uri", "scopeRoots"}},
      {"local_fs_stat", cmd::Mode::Async, {"uri", "scopeRoots"}},
      {"local_fs_read_file", cmd::Mode::Async, {"uri", "scopeRoots"}},
      {"local_fs_search", cmd::Mode::Async, {"uri", "scopeRoots", "query"}},
      {"local_fs_hash_file", cmd::Mode::Async, {"uri", "scopeRoots"}},
      {"local_fs_hash_files", cmd::Mode::Async, {"uris", "scopeRoots"}},
      {"local_fs_write_file", cmd::Mode::Async, {"uri", "scopeRoots", "content"}},
      {"local_fs_mkdir", cmd::Mode::Async, {"uri", "scopeRoots"}},
      {"local_fs_move", cmd::Mode::Async, {"src", "dst", "scopeRoots"}},
      {"local_fs_trash", cmd::Mode::Async, {"uri", "scopeRoots"}},
      {"local_fs_show_in_folder", cmd::Mode::Async, {"uri", "scopeRoots"}},
      {"local_fs_open_file", cmd::Mode::Async, {"uri", "scopeRoots"}},
      {"read_secret_file", cmd::Mode::Sync, {"name"}},
      {"write_secret_file", cmd::Mode::Sync, {"name", "contents"}},
      {"delete_secret_file", cmd::Mode::Sync, {"name"}},
      {"list_secret_files", cmd::Mode::Sync, {"prefix"}},
      {"park_secret_file", cmd::Mode::Sync, {"name", "folder"}},
      {"write_media_blob", cmd::Mode::Sync, {"hash", "bytesBase64"}},
      {"read_media_blob", cmd::Mode::Sync, {"hash"}},
      {"media_blobs_present", cmd::Mode::Sync, {"hashes"}},
      {"quorin_trace_append", cmd::Mode::Sync, {"line"}},
      {"quorin_trace_tail", cmd::Mode::Sync, {"limit"}},
      {"system_cache_trash", cmd::Mode::Async, {"path"}},
      {"system_caches_list", cmd::Mode::Async, {}},
      {"asset_scope_set_granted", cmd::Mode::Sync, {"roots"}},
  };
  for (const auto& c : cases) {
    const auto* entry = cmd::find_command(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->mode, c.mode) << c.name;
    EXPECT_TRUE(cmd::has_body(c.name)) << c.name;
    std::string given;
    for (const auto& key : c.required) {
      auto a = call_command(c.name, "{" + given + "}");
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.text, "invalid args `" + key + "` for command `" + c.name + "`: command " + c.name +
                            " missing required key " + key);
      // A placeholder needs the JSON type its key expects, because a wrong type in an earlier key
      // could be reported in place of the next missing one.
      const bool list = key == "scopeRoots" || key == "hashes" || key == "uris";
      const std::string value = list ? "[]" : key == "limit" ? "1" : "\"x\"";
      given += (given.empty() ? "" : ",") + json(key) + ":" + value;
    }
  }
}

// The folder holds three files and the limit is two, so both the reply and the entries= field of
// the log must show the count after the limit was applied, not the number of files on disk.
TEST(Commands, ListDirLogsAroundTheBody) {
  TempDir t;
  for (const char* n : {"x", "y", "z"}) write_file(t / "d" / n, n);
  // The target is given as a file URI but the granted root as a plain path. Leaving out recursive
  // is deliberate: the log must then show recursive=false.
  const std::string args = "{\"uri\":" + json(uri(t / "d")) + ",\"scopeRoots\":[" + json((t / "d").string()) +
                           "],\"limit\":2,\"run\":\"r1\"}";
  ::testing::internal::CaptureStderr();
  auto a = call_command("local_fs_list_dir", args);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(wire::parse(a.text)->arr().size(), 2u);
  // Both searches stop at id= because the value after it is not fixed by the test. The returned
  // offsets are kept to compare the order of the two lines.
  auto enter = log.find("[halm:fs] local_fs_list_dir ENTER run=r1 id=");
  auto exit = log.find("[halm:fs] local_fs_list_dir EXIT ok run=r1 id=");
  ASSERT_NE(enter, std::string::npos) << log;
  ASSERT_NE(exit, std::string::npos) << log;
  EXPECT_LT(enter, exit);
  EXPECT_NE(log.find("name=d recursive=false"), std::string::npos) << log;
  EXPECT_NE(log.find(" entries=2"), std::string::npos) << log;
}

// Contrasts two kinds of failure: a refusal by the command's body leaves an EXIT err line, while
// an argument that cannot be read is answered without any file operation log line.
TEST(Commands, FailuresAreLoggedAndArgumentFaultsAreNot) {
  TempDir t;
  ::testing::internal::CaptureStderr();
  // An empty run is sent on purpose, and the log must show it as a dash. With no roots granted the
  // path is refused, which also gives the "0 roots" in the reply.
  auto refused = call_command("local_fs_stat", "{\"uri\":\"file:///etc/passwd\",\"scopeRoots\":[],\"run\":\"\"}");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "path /etc/passwd not in any granted scope (0 roots)");
  EXPECT_NE(log.find("[halm:fs] local_fs_stat EXIT err run=- id="), std::string::npos) << log;
  EXPECT_NE(log.find("err=path "), std::string::npos) << log;

  // Holds every required key with a valid type, so the limit appended to it is the only argument
  // that can be at fault.
  const std::string base = "\"uri\":" + json(uri(t.path())) + ",\"scopeRoots\":[],\"query\":\"q\"";
  // One case for each way to miss an unsigned 32-bit integer: below zero, not whole, and
  // 4294967296, which is one above the largest value.
  const std::pair<std::string, std::string> bad[] = {
      {"{" + base + ",\"limit\":-1}", "invalid args `limit` for command `local_fs_search`: invalid value: integer `-1`, expected u32"},
      {"{" + base + ",\"limit\":2.5}", "invalid args `limit` for command `local_fs_search`: invalid type: floating point `2.5`, expected u32"},
      {"{" + base + ",\"limit\":4294967296}", "invalid args `limit` for command `local_fs_search`: invalid value: integer `4294967296`, expected u32"},
  };
  // Stderr is captured afresh for each call, so a log line can be tied to the arguments that
  // caused it.
  for (const auto& [args, want] : bad) {
    ::testing::internal::CaptureStderr();
    auto a = call_command("local_fs_search", args);
    std::string quiet = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.text, want);
    EXPECT_EQ(quiet.find("[halm:fs]"), std::string::npos) << quiet;
  }
  // 4294967295 is the largest u32. Getting the scope refusal instead of an argument error shows
  // that the limit was accepted and the body was reached.
  auto max = call_command("local_fs_search", "{" + base + ",\"limit\":4294967295}");
  EXPECT_NE(max.text.find("not in any granted scope"), std::string::npos);
}

// The vault calls build on each other: the write must come before the read and the listing, and
// parking comes last because it acts on the same file. The trace tail likewise relies on the
// append just before it.
TEST(Commands, VaultRepliesAndSaveLog) {
  ::testing::internal::CaptureStderr();
  // The euro sign takes three bytes in UTF-8 and the letter one, so the log must say bytes=4
  // although the text has two characters.
  auto w = call_command("write_secret_file", "{\"name\":\"cmd-test.json\",\"contents\":\"€a\",\"run\":\"run-7\"}");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(w.ok) << w.text;
  EXPECT_EQ(w.text, "null");
  EXPECT_NE(log.find("[halm:save] write_secret_file FIRED run=run-7 name=cmd-test.json bytes=4"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[halm:save] write_secret_file COMPLETED run=run-7 name=cmd-test.json bytes=4 dur_ms="),
            std::string::npos);
  EXPECT_EQ(log.find("€a"), std::string::npos);  // the content never reaches the log

  auto r = call_command("read_secret_file", "{\"name\":\"cmd-test.json\"}");
  EXPECT_EQ(r.text, "\"€a\"");
  // An explicit null for suffix must be accepted. The reply is compared only up to modified_ms,
  // whose value changes with each run.
  auto l = call_command("list_secret_files", "{\"prefix\":\"cmd-test\",\"suffix\":null}");
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(l.text.starts_with("[{\"name\":\"cmd-test.json\",\"modified_ms\":")) << l.text;
  EXPECT_EQ(call_command("park_secret_file", "{\"name\":\"cmd-test.json\",\"folder\":\"pre-p2\"}").text, "true");
  EXPECT_EQ(call_command("quorin_trace_append", "{\"line\":\"{}\"}").text, "null");
  EXPECT_EQ(call_command("quorin_trace_tail", "{\"limit\":1}").text, "[\"{}\"]");
  auto neg = call_command("quorin_trace_tail", "{\"limit\":-1}");
  // Compared only up to "expected", so the name of the integer type that follows is left open.
  EXPECT_TRUE(neg.text.starts_with("invalid args `limit` for command `quorin_trace_tail`: invalid value: integer `-1`, expected"));
  // A hash with no stored blob is left out of the answer and is not an error.
  EXPECT_EQ(call_command("media_blobs_present", "{\"hashes\":[\"zz\"]}").text, "[]");
  // Only success is checked, since the caches found depend on the machine.
  EXPECT_EQ(call_command("system_caches_list", "{}").ok, true);
}

// The asset scope's granted part: only existing absolute folders reach the
// shell, canonical and once; the home folder and "/" never do; a NUL refuses
// the list; a window that is not the app's cannot change it.
TEST(Commands, AssetScopeTakesCheckedGrantedFolders) {
  TempDir t;
  write_file(t / "docs" / "a.txt", "a");
  write_file(t / "plain.txt", "x");
  fs::create_symlink(t / "docs", t / "link");
  std::vector<std::vector<fs::path>> told;
  // Collects one element per notification, so the size of told counts how often the listener ran.
  // The lambda refers to a local vector and must not stay registered once that vector is gone.
  set_granted_roots_listener([&](const std::vector<fs::path>& roots) { told.push_back(roots); });
  // The expected path is resolved too, as the temp folder may itself lie behind a link.
  const fs::path docs = fs::canonical(t / "docs");
  const std::string home = testing::PrivateHome::get().home().string();
  // Seven candidates, one survivor: the link resolves to docs and is dropped as a duplicate, and
  // the plain file, the missing path, the relative name, the root and the home folder are each
  // left out without failing the call.
  const std::string roots = "[" + json((t / "docs").string()) + "," + json((t / "link").string()) + "," +
                            json((t / "plain.txt").string()) + "," + json((t / "missing").string()) + "," +
                            json("docs") + "," + json("/") + "," + json(home) + "]";
  auto a = call_command("asset_scope_set_granted", "{\"roots\":" + roots + "}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "[" + json(docs.string()) + "]");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::vector<fs::path>{docs});

  auto none = call_command("asset_scope_set_granted", R"({"roots":[]})");
  ASSERT_TRUE(none.ok) << none.text;
  // An empty list is still passed on, which is how earlier grants are withdrawn.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[1].empty());

  // The length 8 is needed because a plain C string would end at the NUL: six characters before
  // it, the NUL itself and one after. The valid folder in front shows that one bad entry refuses
  // the whole list.
  auto nul = call_command("asset_scope_set_granted", "{\"roots\":[" + json((t / "docs").string()) + "," +
                                                         json(std::string("/tmp/a\0b", 8)) + "]}");
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.text, "scope root holds a NUL byte");

  auto call = halm::testing::make_call("asset_scope_set_granted", "{\"roots\":[" + json(docs.string()) + "]}");
  // The folder sent here was accepted above, so the window is the only reason left for a refusal.
  call.window = {"mcpapp-1", "mcpapp://x"};
  auto foreign = halm::testing::call_command(std::move(call));
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.text, "asset scope: only an app window can set the granted folders");
  // Still two: neither the list with the NUL nor the foreign window's call reached the listener.
  EXPECT_EQ(told.size(), 2u);
  set_granted_roots_listener(nullptr);
}

}  // namespace
}  // namespace halm::files
