/*
 * Checks per-page line logs stored as .jsonl files under conversations. A page id is vetted before
 * it becomes a path; after that, append adds single lines, tail reads the last ones and truncate
 * cuts the file down to those it keeps. The last test is one sequence on a single file, so its
 * steps cannot be reordered.
 */
#include <gtest/gtest.h>

#include "journal/files/conversation.h"
#include "test_env.h"

namespace conv = halm::journal::files::conversation;
using halm::journal::testing::read_file;
using halm::journal::testing::write_file;
using halm::journal::testing::TempEnv;

TEST(Conversation, PageIdRule) {
  TempEnv t;
  EXPECT_TRUE(conv::conversation_path(std::string(128, 'a'), t.env()).has_value());
  EXPECT_TRUE(conv::conversation_path("page_1-X", t.env()).has_value());
  const std::pair<std::string, std::string> bad[] = {
      {"", "empty page id"},
      {std::string(129, 'a'), "page id too long"},
      {std::string(128, 'a') + ".", "page id too long"},
      {"a.b", "invalid char in page id: '.'"},
      {"caf\xC3\xA9", "invalid char in page id: '\xC3\xA9'"},
      {"a'b", "invalid char in page id: '\\''"},
      {"a\tb", "invalid char in page id: '\\t'"},
      {std::string("a\0b", 3), "invalid char in page id: '\\0'"},
  };
  for (const auto& [id, err] : bad) EXPECT_EQ(conv::conversation_path(id, t.env()).error(), err);
  EXPECT_EQ(conv::conversation_path("p", TempEnv::no_home_env()).error(), "no HOME dir");
}

TEST(Conversation, SplitLines) {
  // Only a line feed ends a line. A carriage return right before it is dropped, a lone one stays
  // in the text, empty lines vanish and a last line needs no line feed.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\na\n\n", {"a"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(conv::split_lines(text), lines);
}

TEST(Conversation, AppendTailTruncateClear) {
  TempEnv t;
  const auto path = t.app_data() / "conversations" / "p1.jsonl";
  EXPECT_TRUE(conv::tail("p1", std::nullopt, t.env()).value().empty());
  // Truncating a missing file succeeds and creates the folder but not the file.
  EXPECT_TRUE(conv::truncate("p1", 3, t.env()).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(conv::clear("p1", t.env()).has_value());

  EXPECT_EQ(conv::append("p1", "a\nb", t.env()).error(), "line must not contain newlines");
  EXPECT_EQ(conv::append("p1", "a\rb", t.env()).error(), "line must not contain newlines");
  for (int i = 0; i < 150; ++i) conv::append("p1", "{\"n\":" + std::to_string(i) + "}", t.env()).value();
  conv::append("p1", "", t.env()).value();
  auto lines = conv::tail("p1", std::nullopt, t.env()).value();
  // Without a count, tail returns 100 lines. Of 0 to 149 that leaves 50 as the first; the blank
  // line appended last is not counted, or it would be 51.
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "{\"n\":50}");
  EXPECT_EQ(lines.back(), "{\"n\":149}");
  EXPECT_TRUE(conv::tail("p1", 0, t.env()).value().empty());

  const std::string before = read_file(path);
  conv::truncate("p1", 150, t.env()).value();
  EXPECT_EQ(read_file(path), before);  // nothing to cut: untouched, empty line included

  write_file(path, "a\r\n\nb\nc");
  conv::truncate("p1", 2, t.env()).value();
  EXPECT_EQ(read_file(path), "b\nc\n");
  // Keeping nothing still writes one newline, which tail reads as no lines.
  conv::truncate("p1", 0, t.env()).value();
  EXPECT_EQ(read_file(path), "\n");
  EXPECT_TRUE(conv::tail("p1", 5, t.env()).value().empty());

  conv::clear("p1", t.env()).value();
  EXPECT_FALSE(std::filesystem::exists(path));

  write_file(path, "ok\n\xFF\n");
  EXPECT_EQ(conv::tail("p1", 5, t.env()).error(),
            "read " + path.string() + ": stream did not contain valid UTF-8");
}
