/*
 * Checks per-name Markdown files kept under agent-context in the app-data folder. Names are vetted
 * first, and the path, append, tail and clear calls refuse the same ones. The cutting rule is
 * tested on plain strings through cut_tail. The last test goes through real files as one sequence,
 * so its steps cannot be reordered: clear_all has to find the files written before it.
 */
#include <gtest/gtest.h>

#include "journal/files/agent_context.h"
#include "test_env.h"

namespace ac = halm::journal::files::agent_context;
using halm::journal::testing::read_file;
using halm::journal::testing::write_file;
using halm::journal::testing::TempEnv;

TEST(AgentContext, NameRule) {
  TempEnv t;
  for (const char* ok : {"slot", "a.b", "with blank", "caf\xC3\xA9", ".hidden"}) {
    EXPECT_TRUE(ac::context_path(ok, t.env()).has_value()) << ok;
  }
  // The explicit length of 3 keeps the NUL inside the name; built from the bare literal, the
  // string would be just "a" and miss the case.
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string("a\\b"), std::string("a:b"),
                                std::string("a..b"), std::string(".."), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ac::context_path(bad, t.env()).has_value()) << bad;
    EXPECT_EQ(ac::append(bad, "x", t.env()).error(), "invalid context name");
    EXPECT_EQ(ac::tail(bad, 10, t.env()).error(), "invalid context name");
    EXPECT_EQ(ac::clear(bad, t.env()).error(), "invalid context name");
  }
  EXPECT_FALSE(ac::context_path("slot", TempEnv::no_home_env()).has_value());
}

TEST(AgentContext, TailCutsAtTurnHeadings) {
  const std::string turn1 = "## user\nhello\n## assistant\nfirst reply text\n";
  const std::string turn2 = "## user\nsecond question\n## assistant\nbye\n";
  const std::string text = turn1 + turn2;
  const std::size_t second_user = turn1.size();
  const std::size_t second_assistant = text.find("## assistant\n", second_user);

  struct Case {
    std::uint64_t max;
    std::string want;
  };
  // Subtracting k from text.size() makes the window start at byte k. The first turn is 44 bytes
  // and the whole text 85, so the third case asks for 46 bytes, starts at byte 39 inside "text",
  // and moves forward to the heading at 44. The sixth starts at 69, one byte into the heading at
  // 68, and has no later heading to move to.
  const Case cases[] = {
      {text.size(), text},
      {text.size() + 100, text},
      // Window starts inside the first reply: the second turn's user heading.
      {text.size() - (turn1.size() - 5), text.substr(second_user)},
      // Window starts exactly on a heading.
      {text.size() - second_user, text.substr(second_user)},
      // Window starts inside the second user text: its assistant heading.
      {text.size() - (second_user + 10), text.substr(second_assistant)},
      // Window cuts the heading itself: no complete heading start inside.
      {text.size() - (second_assistant + 1), ""},
      {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ac::cut_tail(text, c.max), c.want) << c.max;
}

TEST(AgentContext, TailWindowStartingInsideMultiByteCharacter) {
  // "é" is two bytes; a window that starts on its second byte skips it and
  // still finds the heading right after it.
  const std::string text = "## user\nx\xC3\xA9## assistant\nok";
  const std::size_t e_second_byte = text.find("\xC3") + 1;
  EXPECT_EQ(ac::cut_tail(text, text.size() - e_second_byte), "## assistant\nok");
  // The emoji takes four bytes, so skips of 1 to 3 start the window on each of its continuation
  // bytes, which must all be passed over before the heading.
  const std::string emoji = "\xF0\x9F\x98\x80## user\nq";
  for (std::size_t skip = 1; skip < 4; ++skip) EXPECT_EQ(ac::cut_tail(emoji, emoji.size() - skip), "## user\nq");
}

TEST(AgentContext, AppendTailClearAndBootWipe) {
  TempEnv t;
  EXPECT_EQ(ac::tail("s", 100, t.env()).value(), "");
  EXPECT_FALSE(std::filesystem::exists(t.app_data() / "agent-context"));

  ac::append("s", "a", t.env()).value();
  ac::append("s", "b", t.env()).value();
  EXPECT_EQ(read_file(t.app_data() / "agent-context" / "s.md"), "ab");
  // The body holds no heading: at 300 bytes it fits and comes back whole, while one byte less
  // forces a cut that finds nowhere to start and yields nothing.
  const std::string body(300, 'z');
  write_file(t.app_data() / "agent-context" / "big.md", body);
  EXPECT_EQ(ac::tail("big", 300, t.env()).value(), body);
  EXPECT_EQ(ac::tail("big", 299, t.env()).value(), "");

  write_file(t.app_data() / "agent-context" / "bad.md", "\xFF");
  EXPECT_EQ(ac::tail("bad", 10, t.env()).error(), "read \xE2\x80\xA6/bad.md: stream did not contain valid UTF-8");

  EXPECT_TRUE(ac::clear("s", t.env()).has_value());
  // Clearing a file that is already gone counts as success.
  EXPECT_TRUE(ac::clear("s", t.env()).has_value());
  EXPECT_FALSE(std::filesystem::exists(t.app_data() / "agent-context" / "s.md"));

  EXPECT_TRUE(ac::clear_all(t.env()).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(t.app_data() / "agent-context"));
  EXPECT_TRUE(std::filesystem::is_empty(t.app_data() / "agent-context"));
  EXPECT_NE(t.log_text().find("[agent-context] boot wipe profile=app.halm.editor dir=\xE2\x80\xA6/agent-context status=ok"),
            std::string::npos);

  // A wipe without a folder creates it instead of failing.
  std::filesystem::remove_all(t.app_data() / "agent-context");
  EXPECT_TRUE(ac::clear_all(t.env()).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(t.app_data() / "agent-context"));

  const auto r = ac::clear_all(TempEnv::no_home_env());
  EXPECT_EQ(r.error(), "app-data root unavailable (HOME unset; on Windows APPDATA/USERPROFILE)");
  EXPECT_NE(t.log_text().find("dir=<unresolved> status=failed detail=\"app-data root unavailable"), std::string::npos);
}
