/*
 * Checks the per-workspace journal files under intent-journal, where the file's byte size serves
 * as its version. An append returns the new size; a conditional rewrite takes the size the caller
 * last saw and, when the size on disk differs, reports a conflict and leaves the file alone. The
 * threaded test relies on this to show that no entry is lost between a read and a rewrite. The
 * sweep test covers removal of journals whose workspace is not in the keep list.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "journal/files/intent_journal.h"
#include "test_env.h"

namespace ij = halm::journal::files::intent;
using halm::journal::testing::read_file;
using halm::journal::testing::write_file;
using halm::journal::testing::TempEnv;

TEST(IntentJournal, WorkspaceIdRule) {
  TempEnv t;
  for (const char* ok : {"ws-1", "a.b", "_", "-", "A_z.9-x"}) {
    EXPECT_TRUE(ij::journal_path(ok, t.env()).has_value()) << ok;
  }
  struct Bad {
    std::string id;
    std::string error;
  };
  // The id is quoted in the message with backslash, newline and NUL escaped, while the non-ASCII
  // letter is printed as it is.
  const Bad bad[] = {
      {"", "intent journal: empty workspace id"},
      {"a..b", "intent journal: unsafe workspace id \"a..b\""},
      {"a/b", "intent journal: unsafe workspace id \"a/b\""},
      {"a\\b", "intent journal: unsafe workspace id \"a\\\\b\""},
      {"a b", "intent journal: unsafe workspace id \"a b\""},
      {"caf\xC3\xA9", "intent journal: unsafe workspace id \"caf\xC3\xA9\""},
      {"x\ny", "intent journal: unsafe workspace id \"x\\ny\""},
      {std::string("x\0y", 3), "intent journal: unsafe workspace id \"x\\0y\""},
  };
  for (const auto& b : bad) {
    const auto r = ij::journal_path(b.id, t.env());
    ASSERT_FALSE(r.has_value()) << b.id;
    EXPECT_EQ(r.error(), b.error);
  }
  EXPECT_EQ(ij::journal_path("ws", TempEnv::no_home_env()).error(),
            "app-data root unavailable (HOME unset; on Windows APPDATA/USERPROFILE)");
}

TEST(IntentJournal, ReadAppendAndLogLines) {
  TempEnv t;
  // Reading a missing journal gives empty text and creates the folder, but not the file.
  EXPECT_EQ(ij::read_file("ws", t.env()).value(), "");
  EXPECT_TRUE(std::filesystem::is_directory(t.app_data() / "intent-journal"));
  EXPECT_FALSE(std::filesystem::exists(t.app_data() / "intent-journal" / "halm-intent-ws.jsonl"));

  // Each return value is the file size after the entry and its newline: 2, then 2 + 3 = 5, then 5
  // + 11 = 16. A newline inside an entry is accepted and stored as it is.
  EXPECT_EQ(ij::append_entry("ws", "a", t.env()).value(), 2u);
  EXPECT_EQ(ij::append_entry("ws", "bc", t.env()).value(), 5u);
  EXPECT_EQ(ij::append_entry("ws", "multi\nline", t.env()).value(), 16u);
  EXPECT_EQ(ij::read_file("ws", t.env()).value(), "a\nbc\nmulti\nline\n");
  EXPECT_NE(t.log_text().find("[halm:journal] intent APPENDED ws=ws entry_bytes=1 file_bytes=2"), std::string::npos);

  EXPECT_EQ(ij::append_entry("empty", "", t.env()).value(), 1u);

  write_file(t.app_data() / "intent-journal" / "halm-intent-bad.jsonl", "\xFF\n");
  const auto r = ij::read_file("bad", t.env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "intent_journal_read \xE2\x80\xA6/halm-intent-bad.jsonl: stream did not contain valid UTF-8");
}

TEST(IntentJournal, ClearAndConditionalClear) {
  TempEnv t;
  EXPECT_TRUE(ij::remove_file("never", t.env()).has_value());
  EXPECT_NE(t.log_text().find("[halm:journal] intent CLEARED ws=never"), std::string::npos);

  // Clearing a missing file is no conflict even with an expected size of 7, since there is nothing
  // left to remove.
  for (std::uint64_t expected : {0u, 7u}) {
    const auto r = ij::clear_file_if_unchanged("never", expected, t.env()).value();
    EXPECT_FALSE(r.conflict);
    EXPECT_EQ(r.size, 0u);
  }
  ij::append_entry("ws", "abc", t.env()).value();
  // The entry and its newline take 4 bytes, so 3 is stale; the result carries the actual size.
  auto r = ij::clear_file_if_unchanged("ws", 3, t.env()).value();
  EXPECT_TRUE(r.conflict);
  EXPECT_EQ(r.size, 4u);
  EXPECT_EQ(ij::read_file("ws", t.env()).value(), "abc\n");
  EXPECT_NE(t.log_text().find("intent CLEAR CONFLICT ws=ws on_disk_bytes=4"), std::string::npos);

  r = ij::clear_file_if_unchanged("ws", 4, t.env()).value();
  EXPECT_FALSE(r.conflict);
  EXPECT_EQ(r.size, 0u);
  EXPECT_FALSE(std::filesystem::exists(ij::journal_path("ws", t.env()).value()));
  EXPECT_EQ(ij::to_json(r), "{\"conflict\":false,\"size\":0}");
}

TEST(IntentJournal, ConditionalRewrite) {
  TempEnv t;
  // Here a missing file counts as 0 bytes, so expecting 5 conflicts, unlike in the conditional
  // clear, and nothing is created.
  auto r = ij::rewrite_file("new", "x\n", 5, t.env()).value();
  EXPECT_TRUE(r.conflict);
  EXPECT_EQ(r.size, 0u);
  EXPECT_FALSE(std::filesystem::exists(ij::journal_path("new", t.env()).value()));

  r = ij::rewrite_file("new", "x\n", 0, t.env()).value();
  EXPECT_FALSE(r.conflict);
  EXPECT_EQ(r.size, 2u);

  ij::append_entry("new", "yy", t.env()).value();  // 5 bytes now
  r = ij::rewrite_file("new", "compact\n", 2, t.env()).value();
  EXPECT_TRUE(r.conflict);
  EXPECT_EQ(r.size, 5u);
  EXPECT_EQ(ij::read_file("new", t.env()).value(), "x\nyy\n");

  r = ij::rewrite_file("new", "compact\n", 5, t.env()).value();
  EXPECT_FALSE(r.conflict);
  EXPECT_EQ(r.size, 8u);
  EXPECT_EQ(ij::to_json(r), "{\"conflict\":false,\"size\":8}");

  // Without an expected size the check is skipped, so the 8 bytes on disk are replaced
  // unconditionally.
  r = ij::rewrite_file("new", "", std::nullopt, t.env()).value();
  EXPECT_FALSE(r.conflict);
  EXPECT_EQ(r.size, 0u);
  EXPECT_FALSE(std::filesystem::exists(t.app_data() / "intent-journal" / "halm-intent-new.jsonl.rewrite.tmp"));
  EXPECT_NE(t.log_text().find("intent REWROTE ws=new file_bytes=0"), std::string::npos);
}

// Appends racing a size-conditional rewrite must each either land before the
// check (and make it conflict) or after the replacement; none may vanish.
TEST(IntentJournal, AppendsAreNotLostToConcurrentRewrites) {
  TempEnv t;
  constexpr int kAppends = 200;
  std::thread writer([&] {
    for (int i = 0; i < kAppends; ++i) ij::append_entry("race", "e" + std::to_string(i), t.env()).value();
  });
  int rewrites = 0;
  // Only successful rewrites count; a conflict means an append came in between, and the loop reads
  // again. Once the writer is done nothing else changes the size, so the loop can finish.
  while (rewrites < 50) {
    // The writer only adds bytes and the rewrite puts back the same text, so an unchanged size
    // means unchanged content. A missing file reads as empty and matches size 0.
    const auto text = ij::read_file("race", t.env()).value();
    // Rewrite with the same lines: a successful rewrite never drops anything.
    if (!ij::rewrite_file("race", text, text.size(), t.env()).value().conflict) ++rewrites;
  }
  writer.join();
  const auto text = ij::read_file("race", t.env()).value();
  for (int i = 0; i < kAppends; ++i) {
    // The newline in the search keeps e1 from matching e10.
    EXPECT_NE(text.find("e" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

TEST(IntentJournal, Sweep) {
  TempEnv t;
  const auto dir = t.app_data() / "intent-journal";
  EXPECT_EQ(ij::sweep_files({}, t.env()).value(), 0u);  // no folder yet

  for (const char* ws : {"keep", "gone1", "gone2"}) ij::append_entry(ws, "x", t.env()).value();
  write_file(dir / "halm-intent-gone1.jsonl.rewrite.tmp", "partial");
  write_file(dir / "notes.txt", "other");
  write_file(dir / "halm-intent-.jsonl", "");  // 18 bytes, empty id: counted
  write_file(dir / "halm-intent.jsonl", "");   // too short: not ours

  // The journals scanned are those of keep, gone1, gone2 and the empty id; the last three are
  // removed. The leftover .rewrite.tmp goes too but is not in the count. In the log line, kept=2
  // counts the distinct ids in the list, keep and absent, not files.
  EXPECT_EQ(ij::sweep_files({"keep", "keep", "absent"}, t.env()).value(), 3u);
  EXPECT_TRUE(std::filesystem::exists(dir / "halm-intent-keep.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir / "halm-intent-gone1.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir / "halm-intent-gone1.jsonl.rewrite.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "halm-intent.jsonl"));
  EXPECT_NE(t.log_text().find("intent SWEPT removed=3 scanned=4 kept=2"), std::string::npos);

  EXPECT_EQ(ij::sweep_files({}, t.env()).value(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "halm-intent-keep.jsonl"));
  EXPECT_EQ(ij::sweep_files({}, TempEnv::no_home_env()).error(),
            "app-data root unavailable (HOME unset; on Windows APPDATA/USERPROFILE)");
}
