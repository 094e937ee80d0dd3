// The command glue: argument reading, the operation log around local file
// bodies, and the replies, driven through the dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "app/command.h"
#include "common/wire.h"
#include "files/private_home.h"
#include "files/support.h"

namespace halm::files {
namespace {

using testing::TempDir;
using testing::uri;
using testing::write_file;

struct Answer {
  bool ok = false;
  std::string text;
};

Answer call(const std::string& name, const std::string& args_json) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  cmd::CommandCall c;
  c.name = name;
  auto parsed = wire::parse(args_json);
  if (!parsed) return {false, "bad test JSON: " + parsed.error().message};
  c.args = std::move(*parsed);
  c.reply = std::make_shared<cmd::CommandReply>([promise](std::string j) { promise->set_value({true, std::move(j)}); },
                                                [promise](std::string e) { promise->set_value({false, std::move(e)}); });
  if (!cmd::dispatch_command(std::move(c))) return {false, "not handled"};
  return fut.get();
}

std::string json(const std::string& s) { return wire::json_string(s); }

TEST(Commands, ListDirLogsAroundTheBody) {
  TempDir t;
  for (const char* n : {"x", "y", "z"}) write_file(t / "d" / n, n);
  const std::string args = "{\"uri\":" + json(uri(t / "d")) + ",\"scopeRoots\":[" + json((t / "d").string()) +
                           "],\"limit\":2,\"run\":\"r1\"}";
  ::testing::internal::CaptureStderr();
  auto a = call("local_fs_list_dir", args);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(wire::parse(a.text)->arr().size(), 2u);
  auto enter = log.find("[halm:fs] local_fs_list_dir ENTER run=r1 id=");
  auto exit = log.find("[halm:fs] local_fs_list_dir EXIT ok run=r1 id=");
  ASSERT_NE(enter, std::string::npos) << log;
  ASSERT_NE(exit, std::string::npos) << log;
  EXPECT_LT(enter, exit);
  EXPECT_NE(log.find("name=d recursive=false"), std::string::npos) << log;
  EXPECT_NE(log.find(" entries=2"), std::string::npos) << log;
}

TEST(Commands, FailuresAreLoggedAndArgumentFaultsAreNot) {
  TempDir t;
  ::testing::internal::CaptureStderr();
  auto refused = call("local_fs_stat", "{\"uri\":\"file:///etc/passwd\",\"scopeRoots\":[],\"run\":\"\"}");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "path /etc/passwd not in any granted scope (0 roots)");
  EXPECT_NE(log.find("[halm:fs] local_fs_stat EXIT err run=- id="), std::string::npos) << log;
  EXPECT_NE(log.find("err=path "), std::string::npos) << log;

  const std::string base = "\"uri\":" + json(uri(t.path())) + ",\"scopeRoots\":[],\"query\":\"q\"";
  const std::pair<std::string, std::string> bad[] = {
      {"{" + base + ",\"limit\":-1}", "invalid args `limit` for command `local_fs_search`: invalid value: integer `-1`, expected u32"},
      {"{" + base + ",\"limit\":2.5}", "invalid args `limit` for command `local_fs_search`: invalid type: floating point `2.5`, expected u32"},
      {"{" + base + ",\"limit\":4294967296}", "invalid args `limit` for command `local_fs_search`: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [args, want] : bad) {
    ::testing::internal::CaptureStderr();
    auto a = call("local_fs_search", args);
    std::string quiet = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.text, want);
    EXPECT_EQ(quiet.find("[halm:fs]"), std::string::npos) << quiet;
  }
  auto max = call("local_fs_search", "{" + base + ",\"limit\":4294967295}");
  EXPECT_NE(max.text.find("not in any granted scope"), std::string::npos);
}

TEST(Commands, VaultRepliesAndSaveLog) {
  ::testing::internal::CaptureStderr();
  auto w = call("write_secret_file", "{\"name\":\"cmd-test.json\",\"contents\":\"€a\",\"run\":\"run-7\"}");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(w.ok) << w.text;
  EXPECT_EQ(w.text, "null");
  EXPECT_NE(log.find("[halm:save] write_secret_file FIRED run=run-7 name=cmd-test.json bytes=4"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[halm:save] write_secret_file COMPLETED run=run-7 name=cmd-test.json bytes=4 dur_ms="),
            std::string::npos);
  EXPECT_EQ(log.find("€a"), std::string::npos);  // the content never reaches the log

  auto r = call("read_secret_file", "{\"name\":\"cmd-test.json\"}");
  EXPECT_EQ(r.text, "\"€a\"");
  auto l = call("list_secret_files", "{\"prefix\":\"cmd-test\",\"suffix\":null}");
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(l.text.starts_with("[{\"name\":\"cmd-test.json\",\"modified_ms\":")) << l.text;
  EXPECT_EQ(call("park_secret_file", "{\"name\":\"cmd-test.json\",\"folder\":\"pre-p2\"}").text, "true");
  EXPECT_EQ(call("quorin_trace_append", "{\"line\":\"{}\"}").text, "null");
  EXPECT_EQ(call("quorin_trace_tail", "{\"limit\":1}").text, "[\"{}\"]");
  auto neg = call("quorin_trace_tail", "{\"limit\":-1}");
  EXPECT_TRUE(neg.text.starts_with("invalid args `limit` for command `quorin_trace_tail`: invalid value: integer `-1`, expected"));
  EXPECT_EQ(call("media_blobs_present", "{\"hashes\":[\"zz\"]}").text, "[]");
  EXPECT_EQ(call("system_caches_list", "{}").ok, true);
}

}  // namespace
}  // namespace halm::files
