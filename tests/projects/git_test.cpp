/*
 * Drives the history functions on real repositories and checks the results with the git command
 * line, so that what is written is also valid to git itself. Commits come first, then log, restore
 * and reading a file from an old commit; run tags and manual checkpoints build on those commits.
 * Facts about events travel as trailer lines at the end of commit and tag messages, and the tests
 * pin that exact layout. Most cases make their own commits in a fresh temporary folder, since
 * numbering and order depend on what the repository already holds.
 */
#include <gtest/gtest.h>

#include "project_test_util.h"
#include <map>

#include "projects/git_ops.h"

namespace halm::projects {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(GitHistory, CommitNothingChangedDeletionAndIgnoreRules) {
  TempDir t;
  fs::path p = t.path();
  write_file(p / "a.md", "one");
  // No init_repo call comes before this: the first commit_all sets up the repository by itself.
  auto first = git_ops::commit_all(p, "First\n\nhalm-event: edit\nhalm-extra: x");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 40u);
  EXPECT_EQ(trim_nl(git(p, "rev-list --count HEAD")), "1");
  // With nothing changed the call succeeds with an empty id and makes no commit, so callers must
  // tell an empty string from an error.
  EXPECT_EQ(git_ops::commit_all(p, "again").value(), "");

  write_file(p / ".gitignore", "ignored.txt\ntracked.txt\n");
  write_file(p / "ignored.txt", "x");
  fs::remove(p / "a.md");
  auto second = git_ops::commit_all(p, "Second");
  ASSERT_TRUE(second) << second.error();
  // The deletion of a.md was recorded without a separate step, and ignored.txt was kept out by the
  // .gitignore written in the same round.
  EXPECT_EQ(git(p, "ls-tree -r --name-only HEAD"), ".gitignore\n");
  EXPECT_EQ(trim_nl(git(p, "rev-parse HEAD^")), *first);

  auto log = git_ops::log(p, 10);
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 2u);
  // The log runs from newest to oldest.
  EXPECT_EQ((*log)[0].oid, *second);
  EXPECT_EQ((*log)[1].message, "First\n\nhalm-event: edit\nhalm-extra: x");
  // No user is configured here, so the built-in name is used; the GIT_AUTHOR_NAME set by the test
  // environment affects only the git command line.
  EXPECT_EQ((*log)[1].author, "Halm");
  EXPECT_EQ((*log)[1].short_oid, first->substr(0, 7));
  // Git's own trailer parser finds the value, which works only if the trailers stay the last
  // paragraph of the message.
  EXPECT_EQ(trim_nl(git(p, "log -n1 '--format=%(trailers:key=halm-extra,valueonly)' HEAD^")), "x");
  EXPECT_TRUE(git_ops::log(p, 0)->empty());
  int st = 0;
  git(p, "fsck --strict", &st);
  EXPECT_EQ(st, 0);
}

TEST(GitHistory, EmptyLogsAndSignatureConfig) {
  TempDir t;
  EXPECT_TRUE(git_ops::log(t.path(), 5)->empty());  // no repository
  ASSERT_TRUE(git_ops::init_repo(t.path()));
  EXPECT_TRUE(git_ops::log(t.path(), 5)->empty());  // unborn HEAD
  // Forty letters "a" are well formed as an id but name no object, so the failure comes at the
  // lookup and not at parsing.
  EXPECT_TRUE(git_ops::restore(t.path(), std::string(40, 'a')).error().starts_with("find target commit: "));

  // A user name that is set but empty is an error; the built-in name does not step in for it.
  git(t.path(), "config user.name ''");
  write_file(t.path() / "x", "1");
  auto r = git_ops::commit_all(t.path(), "m");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("signature: ")) << r.error();
  git(t.path(), "config user.name 'Ann Example'");
  git(t.path(), "config user.email ann@example.invalid");
  ASSERT_TRUE(git_ops::commit_all(t.path(), "m"));
  EXPECT_EQ(trim_nl(git(t.path(), "log -n1 --format='%an <%ae>|%cn'")), "Ann Example <ann@example.invalid>|Ann Example");
}

TEST(GitHistory, RestoreMakesANewCommit) {
  TempDir t;
  fs::path p = t.path();
  write_file(p / "keep.md", "v1");
  write_file(p / "gone.md", "old");
  auto c1 = git_ops::commit_all(p, "one").value();
  // The second commit alters one file and adds another, while untracked.md is in neither commit.
  // These are the three cases restore has to tell apart.
  write_file(p / "keep.md", "v2");
  write_file(p / "added.md", "new");
  auto c2 = git_ops::commit_all(p, "two").value();
  write_file(p / "untracked.md", "u");

  std::string upper = c1;
  // The cast to unsigned char is required because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = git_ops::restore(p, upper);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(p / "keep.md"), "v1");
  EXPECT_FALSE(fs::exists(p / "added.md"));
  EXPECT_TRUE(fs::exists(p / "untracked.md"));
  // Restoring moves history forward: the second commit becomes the parent and stays reachable.
  EXPECT_EQ(trim_nl(git(p, "rev-parse HEAD^")), c2);
  // The new commit is not an exact copy of the old tree. It takes in untracked.md, which restore
  // left in the folder.
  EXPECT_EQ(git(p, "ls-tree -r --name-only HEAD"), "gone.md\nkeep.md\nuntracked.md\n");
  // The message repeats the id as the caller wrote it, here in upper case, both in the
  // seven-character title and in the full trailer.
  std::string raw = git(p, "cat-file commit HEAD");
  EXPECT_TRUE(raw.ends_with("\n\nRestored from " + upper.substr(0, 7) +
                            "\n\nhalm-event: project.restore\nhalm-restored-from: " + upper))
      << raw;

  auto same = git_ops::restore(p, *r);  // HEAD itself: still a new commit
  ASSERT_TRUE(same);
  EXPECT_NE(*same, *r);
  // Only the commit is new: HEAD^^{tree} is the tree of the parent, and both trees are identical.
  EXPECT_EQ(trim_nl(git(p, "rev-parse HEAD^{tree}")), trim_nl(git(p, "rev-parse HEAD^^{tree}")));

  // Seven hex digits pass as an id but are not expanded to the full one, so the lookup finds
  // nothing. "xyz" is not hex and fails earlier, at parsing.
  auto short_id = git_ops::restore(p, c1.substr(0, 7));
  ASSERT_FALSE(short_id);
  EXPECT_TRUE(short_id.error().starts_with("find target commit: ")) << short_id.error();
  EXPECT_TRUE(short_id.error().ends_with("; code=NotFound (-3)")) << short_id.error();
  EXPECT_TRUE(git_ops::restore(p, "xyz").error().starts_with("invalid oid: "));
}

TEST(GitHistory, ReadFileAt) {
  TempDir t;
  fs::path p = t.path();
  write_file(p / "dir" / "a.md", "hello");
  // The literal is split before "b" because a hex escape would otherwise take that letter as one
  // more digit.
  write_file(p / "bad.txt", std::string("a\xff" "b"));
  auto c = git_ops::commit_all(p, "one").value();
  EXPECT_EQ(git_ops::read_file_at(p, c, "dir/a.md").value(), "hello");
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, so old versions can be shown even when
  // they are not clean text.
  EXPECT_EQ(git_ops::read_file_at(p, c, "bad.txt").value(), "a\xEF\xBF\xBD" "b");
  // An empty path, an absolute one and any with ".." are refused with the same message, whether or
  // not they would lead to a file.
  for (const char* bad : {"", "/etc/passwd", "dir/../a.md", ".."})
    EXPECT_EQ(git_ops::read_file_at(p, c, bad).error(), std::string("invalid in-repo path: ") + bad);
  EXPECT_EQ(git_ops::read_file_at(p, c, "missing.md").error(),
            "'missing.md' not in that commit: the path 'missing.md' does not exist in the given tree; class=Tree "
            "(14); code=NotFound (-3)");
  EXPECT_TRUE(git_ops::read_file_at(p, c, "dir").error().starts_with("'dir' is not a file in that commit: "));
}

// Leading zeros and a single plus sign are accepted; a minus sign, a space or trailing letters are
// not. 4294967295 is the largest 32-bit value, and one more gives no number instead of wrapping to
// 0.
TEST(RunTags, ParseNumberTable) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"halm-run-7", 7},   {"halm-run-007", 7}, {"halm-run-+7", 7}, {"halm-run-4294967295", 4294967295u},
      {"halm-run-", {}},   {"halm-run-+", {}},  {"halm-run--1", {}}, {"halm-run-7a", {}},
      {"halm-run- 7", {}}, {"halm-run-4294967296", {}}, {"Halm-run-7", {}}};
  for (const auto& [name, want] : cases) EXPECT_EQ(git_ops::parse_run_tag_number(name), want) << name;
}

TEST(RunTags, NumberingReuseAndListing) {
  TempDir t;
  fs::path p = t.path();
  ASSERT_TRUE(git_ops::init_repo(p));
  EXPECT_TRUE(git_ops::tag_run_end(p).error().starts_with("no commits to mark as a run: "));
  write_file(p / "a", "1");
  auto c1 = git_ops::commit_all(p, "one").value();
  auto r1 = git_ops::tag_run_end(p);
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(r1->name, "halm-run-1");
  EXPECT_TRUE(r1->created);
  // Calling again on the same commit returns the tag already there and clears the created flag, so
  // a repeated call does not use up a number.
  auto again = git_ops::tag_run_end(p).value();
  EXPECT_EQ(again.name, "halm-run-1");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.ts_seconds, std::stoll(trim_nl(git(p, "log -n1 --format=%ct"))));

  git(p, "tag -a halm-run-9 -m x");   // another run tag by hand, on an older commit later
  git(p, "tag halm-run-x");
  write_file(p / "a", "2");
  git_ops::commit_all(p, "two").value();
  // Without -a this tag is lightweight: it points straight at the first commit and has no message
  // of its own.
  git(p, "tag halm-run-10 " + c1);
  // Points a run tag at a tree instead of a commit, which matters for numbering but cannot be
  // listed as a run.
  git(p, "update-ref refs/tags/halm-run-20 $(git -C '" + p.string() + "' rev-parse HEAD^{tree})");
  auto r2 = git_ops::tag_run_end(p).value();
  // The next number is the highest one in use plus one, 20 + 1 = 21, so gaps such as 2 to 8 are
  // not filled.
  EXPECT_EQ(r2.name, "halm-run-21");  // the tag on a tree still counts
  // An annotated tag object prints "object" first, whereas a lightweight tag would print the
  // commit, which begins with "tree".
  EXPECT_EQ(git(p, "cat-file -p halm-run-21").substr(0, 7), "object ");
  std::string tag_raw = git(p, "cat-file tag halm-run-21");
  EXPECT_TRUE(tag_raw.ends_with("\n\nRun 21 complete\n\nhalm-event: run.complete\nhalm-run: 21")) << tag_raw;
  // Git sorts these names as text, putting 10 before 9. The list below is expected in numeric
  // order, without the tag on the tree and without "x", which has no number.
  EXPECT_EQ(trim_nl(git(p, "for-each-ref '--format=%(refname:short)' 'refs/tags/halm-run-*' --sort=refname")),
            "halm-run-1\nhalm-run-10\nhalm-run-20\nhalm-run-21\nhalm-run-9\nhalm-run-x");

  auto list = git_ops::list_run_tags(p).value();
  std::vector<std::string> shown;
  for (const auto& tag : list) shown.push_back(tag.display_name);
  EXPECT_EQ(shown, (std::vector<std::string>{"Run 1", "Run 9", "Run 10", "Run 21"}));
  EXPECT_EQ(list[2].oid, c1);           // lightweight: the commit
  EXPECT_EQ(list[2].message, "one");
  EXPECT_EQ(list[3].message, "Run 21 complete\n\nhalm-event: run.complete\nhalm-run: 21");
  TempDir none;
  EXPECT_TRUE(git_ops::list_run_tags(none.path())->empty());
}

// Letters are lowered, runs of spaces, hyphens and underscores shrink to one hyphen, and other
// characters are dropped, including accented letters and tabs. If nothing is left, the prefix
// stands without its final hyphen. The prefix with hyphen is 23 long and the rest is cut at 57, so
// a tag has at most 80 characters. That cut comes last: 56 letters plus "-y" lose the "y" and keep
// the hyphen.
TEST(Checkpoints, SlugTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"My First Outline!", "halm-checkpoint-manual-my-first-outline"},
      {"  \xC3\x9Cn\xC3\xAF" "code__v2 ", "halm-checkpoint-manual-ncode-v2"},
      {"a - b", "halm-checkpoint-manual-a-b"},
      {"!!!", "halm-checkpoint-manual"},
      {"", "halm-checkpoint-manual"},
      {"tab\there", "halm-checkpoint-manual-tabhere"},
      {std::string(100, 'x'), "halm-checkpoint-manual-" + std::string(57, 'x')},
      {std::string(56, 'x') + " y", "halm-checkpoint-manual-" + std::string(56, 'x') + "-"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(git_ops::checkpoint_tag_name(name), slug) << name;
}

TEST(Checkpoints, CreateAndList) {
  TempDir t;
  fs::path p = t.path();
  write_file(p / "a", "1");
  auto c1 = git_ops::commit_all(p, "one").value();
  ASSERT_TRUE(git_ops::tag_checkpoint(p, c1, "My First Outline!", std::nullopt));
  // The caller's text carries a halm-name line with a blank value. It must not win over the real
  // name, which is checked below as "Weekly review".
  ASSERT_TRUE(git_ops::tag_checkpoint(p, c1, "  Weekly review ", std::string("note\nhalm-name:   \nmore")));
  // Differs from the first name only in case and the "!", so both give the same slug and the
  // second tag is refused.
  auto dup = git_ops::tag_checkpoint(p, c1, "my first outline", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("tag: ")) << dup.error();
  EXPECT_TRUE(git_ops::tag_checkpoint(p, std::string(40, 'b'), "x", std::nullopt).error().starts_with("find target: "));
  // A tag made by hand has no halm-name line, so its display name falls back to the part after the
  // prefix, "old".
  git(p, "tag halm-checkpoint-manual-old");

  std::string raw = git(p, "cat-file tag halm-checkpoint-manual-my-first-outline");
  // The slug loses capitals and punctuation, so the name as typed is kept in the halm-name
  // trailer.
  EXPECT_TRUE(raw.ends_with("\n\nManual checkpoint\n\nhalm-event: checkpoint.named\nhalm-checkpoint: manual\n"
                            "halm-name: My First Outline!"))
      << raw;
  auto list = git_ops::list_checkpoint_tags(p).value();
  std::map<std::string, std::string> shown;
  for (const auto& tag : list) shown[tag.name] = tag.display_name;
  EXPECT_EQ(shown["halm-checkpoint-manual-my-first-outline"], "My First Outline!");
  EXPECT_EQ(shown["halm-checkpoint-manual-weekly-review"], "Weekly review");
  EXPECT_EQ(shown["halm-checkpoint-manual-old"], "old");
  // For annotated tags too, the id reported is that of the commit and not of the tag object.
  for (const auto& tag : list) EXPECT_EQ(tag.oid, c1);
  // Newest comes first. Equal times are allowed, since these tags may be made within the same
  // second.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].ts_seconds, list[i].ts_seconds);
}

}  // namespace
}  // namespace halm::projects
