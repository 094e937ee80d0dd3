/*
 * Checks a key-value store that keeps one file per key in a folder per agent under agent-memory.
 * Keys and agent ids pass the same segment rule. A write returns the names it evicted to keep the
 * folder within its byte cap, oldest modification time first, so the eviction tests put files in
 * place, date them with set_mtime and only then write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "journal/files/agent_memory.h"
#include "test_env.h"

namespace am = halm::journal::files::agent_memory;
using halm::journal::testing::read_file;
using halm::journal::testing::write_file;
using halm::journal::testing::TempEnv;

namespace {
// Ages a value file so eviction order does not depend on the clock's resolution.
void set_mtime(const std::filesystem::path& p, long secs) {
  // Both the access and the modification time are set. Call this after the file's last write,
  // because writing again moves the modification time back to the present.
  const struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}
}  // namespace

TEST(AgentMemory, SegmentRule) {
  EXPECT_TRUE(am::validate_memory_segment(std::string(128, 'k'), "key").has_value());
  EXPECT_TRUE(am::validate_memory_segment("notes.txt", "key").has_value());
  EXPECT_TRUE(am::validate_memory_segment(".hidden", "key").has_value());
  struct Case {
    std::string seg;
    std::string label;
    std::string error;
  };
  // The expected errors fix the order of the checks: length comes before characters, and
  // characters before "..". So 129 slashes are too long rather than invalid. A non-ASCII letter is
  // reported as one whole character, not as its first byte.
  const Case cases[] = {
      {"", "agent id", "empty agent id"},
      {"", "key", "empty key"},
      {std::string(129, 'k'), "agent id", "agent id too long"},
      {std::string(129, '/'), "key", "key too long"},
      {"a/b", "key", "invalid char in key: '/'"},
      {"a b", "agent id", "invalid char in agent id: ' '"},
      {"caf\xC3\xA9", "key", "invalid char in key: '\xC3\xA9'"},
      {"a\x01", "key", "invalid char in key: '\\u{1}'"},
      {std::string("a\0", 2), "key", "invalid char in key: '\\0'"},
      {"a..b", "key", "key may not contain '..'"},
      {"..", "agent id", "agent id may not contain '..'"},
      {"..x/", "key", "invalid char in key: '/'"},  // the character rule comes first
      {".", "agent id", "agent id may not be '.'"},
      {".", "key", "key may not be '.'"},
  };
  for (const auto& c : cases) EXPECT_EQ(am::validate_memory_segment(c.seg, c.label).error(), c.error) << c.seg;
}

TEST(AgentMemory, KeyErrorWinsOverAgentError) {
  TempEnv t;
  EXPECT_EQ(am::read("bad id", "bad/key", t.env()).error(), "invalid char in key: '/'");
  EXPECT_EQ(am::write("bad id", "", "v", t.env()).error(), "empty key");
  EXPECT_EQ(am::remove("..", "k..", t.env()).error(), "key may not contain '..'");
  EXPECT_EQ(am::read("bad id", "k", t.env()).error(), "invalid char in agent id: ' '");
  EXPECT_EQ(am::list("agent", TempEnv::no_home_env()).error(), "no app-data dir");
}

TEST(AgentMemory, ReadWriteListDelete) {
  TempEnv t;
  EXPECT_TRUE(am::list("agent", t.env()).value().empty());
  EXPECT_EQ(am::read("agent", "k", t.env()).value(), "");
  EXPECT_TRUE(am::remove("agent", "k", t.env()).has_value());

  // Each key is stored as its own value, so the sizes below are the key lengths: 5 for Alpha, 4
  // for beta. An empty result means nothing was evicted.
  for (const char* k : {"beta", "Alpha", "alpha", "a.b"}) EXPECT_TRUE(am::write("agent", k, k, t.env()).value().empty());
  const auto list = am::list("agent", t.env()).value();
  std::vector<std::string> keys;
  for (const auto& e : list) keys.push_back(e.key);
  // The order is by byte value: capitals precede small letters, and the dot in a.b precedes the l
  // in alpha.
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "a.b", "alpha", "beta"}));
  EXPECT_EQ(list[3].size, 4u);
  EXPECT_EQ(am::read("agent", "beta", t.env()).value(), "beta");
  EXPECT_EQ(am::to_json({list[0]}),
            "[{\"key\":\"Alpha\",\"size\":5,\"mtime\":" + std::to_string(list[0].mtime) + "}]");

  am::remove("agent", "beta", t.env()).value();
  EXPECT_EQ(am::read("agent", "beta", t.env()).value(), "");
  EXPECT_TRUE(std::filesystem::is_directory(t.app_data() / "agent-memory" / "agent"));
}

TEST(AgentMemory, CapAndEvictionOrder) {
  TempEnv t;
  const auto dir = t.app_data() / "agent-memory" / "bot";
  const std::string full(am::kCapBytes, 'x');
  EXPECT_TRUE(am::write("bot", "max", full, t.env()).value().empty());
  // One byte over the cap is refused before any eviction, so max survives.
  EXPECT_EQ(am::write("bot", "big", full + "y", t.env()).error(), "value too large (262145 bytes; cap 262144)");
  EXPECT_TRUE(std::filesystem::exists(dir / "max"));
  am::remove("bot", "max", t.env()).value();

  const std::string v100k(100'000, 'v');
  am::write("bot", "newer", v100k, t.env()).value();
  am::write("bot", "older", v100k, t.env()).value();
  // The dates reverse the order of writing, so evicting older shows that modification time
  // decides.
  set_mtime(dir / "older", 1'000'000);
  set_mtime(dir / "newer", 2'000'000);
  // Rewriting a key counts only the others plus the new value: 200,000 fits.
  EXPECT_TRUE(am::write("bot", "newer", v100k, t.env()).value().empty());
  // The rewrite gave newer a present-day time. Without this reset, third, dated 3,000,000 below,
  // would be the older of the two and the last expected list would be reversed.
  set_mtime(dir / "newer", 2'000'000);

  // Three values make 300,000 bytes against a cap of 262,144; dropping one leaves 200,000, so
  // eviction stops there.
  EXPECT_EQ(am::write("bot", "third", v100k, t.env()).value(), std::vector<std::string>{"older"});
  EXPECT_FALSE(std::filesystem::exists(dir / "older"));
  EXPECT_EQ(read_file(dir / "third"), v100k);

  // A value as large as the cap pushes every other key out, oldest first.
  set_mtime(dir / "third", 3'000'000);
  EXPECT_EQ(am::write("bot", "all", full, t.env()).value(), (std::vector<std::string>{"newer", "third"}));
}

// The cap bounds the whole folder: a stray file counts and goes first when it
// is the oldest; a folder counts with its own size and, not being removable
// while it holds something, is passed over.
TEST(AgentMemory, EvictionCountsEveryEntryOfTheFolder) {
  TempEnv t;
  const auto dir = t.app_data() / "agent-memory" / "bot";
  write_file(dir / "stray file", std::string(200'000, 'f'));  // not a key
  write_file(dir / "sub.dir" / "inner", std::string(200'000, 'i'));
  write_file(dir / "key1", std::string(100'000, 'k'));
  set_mtime(dir / "stray file", 1'577'836'800);  // 2020
  // Dated after inner is created, since adding an entry changes the folder's own modification
  // time.
  set_mtime(dir / "sub.dir", 1'577'836'801);
  set_mtime(dir / "key1", 1'577'836'802);
  // The stray file, key1 and the new value make 400,000 bytes plus the folder's own size; removing
  // the stray file leaves 200,000 plus that size. The 200,000 bytes in inner are not counted, or
  // key1 would have to go as well.
  EXPECT_EQ(am::write("bot", "key2", std::string(100'000, 'n'), t.env()).value(), std::vector<std::string>{"stray file"});
  EXPECT_FALSE(std::filesystem::exists(dir / "stray file"));
  // By date sub.dir is now the oldest, but it still holds inner, so key1 is the next to go.
  EXPECT_EQ(am::write("bot", "key3", std::string(100'000, 'n'), t.env()).value(), std::vector<std::string>{"key1"});
  EXPECT_TRUE(std::filesystem::exists(dir / "sub.dir" / "inner"));
}

TEST(AgentMemory, ListReportsWhatTheListingSays) {
  // Sizes and times come from the listing itself: a link is shown as the link,
  // a dangling one is still listed, and a folder is listed with its own size.
  TempEnv t;
  const auto dir = t.app_data() / "agent-memory" / "agent";
  write_file(dir / "target", std::string(1000, 'x'));
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  std::filesystem::create_directories(dir / "sub");
  set_mtime(dir / "target", 1'700'000'000);
  struct stat link_st{}, sub_st{};
  ASSERT_EQ(::lstat((dir / "link").c_str(), &link_st), 0);
  ASSERT_EQ(::lstat((dir / "sub").c_str(), &sub_st), 0);
  const auto list = am::list("agent", t.env()).value();
  // A symbolic link's size is the length of the path it stores, which gives dangling a known size
  // although its target is absent.
  struct Want {
    std::string key;
    std::uint64_t size;
  } const want[] = {{"dangling", static_cast<std::uint64_t>((dir / "missing").native().size())},
                    {"link", static_cast<std::uint64_t>(link_st.st_size)},
                    {"sub", static_cast<std::uint64_t>(sub_st.st_size)},
                    {"target", 1000}};
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].key, want[i].key);
    EXPECT_EQ(list[i].size, want[i].size) << want[i].key;
  }
  // Listing times are in milliseconds, so the seconds set above appear multiplied by 1000.
  EXPECT_EQ(list[3].mtime, 1'700'000'000'000u);
  EXPECT_NE(list[1].mtime, 1'700'000'000'000u);  // the link's own time, not its target's
}
