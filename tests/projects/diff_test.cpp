/*
 * Checks how a Markdown source is cut into sections at anchor comments and how two commits are
 * then compared section by section. One anchor line is matched first, then whole texts are split,
 * and last both are used on a real repository with two committed versions. The expected hunk text
 * is not written by hand: the git command line diffs the same pair of section texts, and its
 * output is the reference.
 */
#include <gtest/gtest.h>

#include "project_test_util.h"
#include "projects/git_ops.h"

namespace halm::projects {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// An id here is lower-case letters, digits and hyphens, so "Intro" and an empty id give no match.
// The bytes E2 80 83 are an em space, which shows that padding may be Unicode white space. Where a
// line holds several comments, the first valid anchor wins and an unrelated comment before it is
// passed over.
TEST(SectionAnchor, MatchTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<!-- halm:section=intro -->", "intro"},
      {"text <!--halm:section=a-b-->", "a-b"},
      {"<!--\xE2\x80\x83halm:section=x1 \t-->", "x1"},
      {"<!-- halm:section=Intro -->", std::nullopt},
      {"<!-- halm:section= -->", std::nullopt},
      {"<!-- halm:section=a --> <!-- halm:section=b -->", "a"},
      {"<!-- other --> <!-- halm:section=b -->", "b"},
  };
  for (const auto& [line, id] : cases) EXPECT_EQ(git_ops::match_section_anchor(line), id) << line;
}

TEST(SplitSections, GroupsRepeatsAndNormalises) {
  auto s = git_ops::split_sections(
      "   \n<!-- halm:section=a -->\nA1\r\n<!-- halm:section=Bad -->\n<!-- halm:section=b -->\nB\n"
      "<!-- halm:section=a -->\nA2  \n\n\n");
  // Blank text before the first anchor makes no section, and "Bad" is no valid id, so its line
  // stays as plain text inside "a". The second "a" joins the first and keeps its own anchor line,
  // which leaves two sections. CRLF becomes LF, and trailing spaces and blank lines go.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, "a");
  EXPECT_EQ(s[0].text, "<!-- halm:section=a -->\nA1\n<!-- halm:section=Bad -->\n<!-- halm:section=a -->\nA2\n");
  EXPECT_EQ(s[1].text, "<!-- halm:section=b -->\nB\n");
  auto pre = git_ops::split_sections("Intro words\n<!-- halm:section=a -->\n");
  ASSERT_EQ(pre.size(), 2u);
  // Real words before the first anchor do form a section, one without an id.
  EXPECT_EQ(pre[0].id, std::nullopt);
}

// The hunks git itself prints for the same two texts.
std::string git_hunks(const fs::path& dir, const std::string& a, const std::string& b) {
  write_file(dir / "old.txt", a);
  write_file(dir / "new.txt", b);
  // With --no-index git compares two plain files, no repository needed. The two context lines of
  // -U2 must match what diff_sections produces, or the hunks differ.
  std::string out = sh("git diff --no-index -U2 --no-color '" + (dir / "old.txt").string() + "' '" +
                       (dir / "new.txt").string() + "'");
  // The header before the first "@@" names the temporary files, so it is cut off. Equal texts
  // print no "@@" and give an empty string.
  auto at = out.find("@@");
  out = at == std::string::npos ? "" : out.substr(at);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(DiffSections, RowsAgreeWithGitDiff) {
  TempDir t;
  fs::path p = t.path() / "repo";
  const std::string old_src =
      "# T\n\n<!-- halm:section=intro -->\n## Intro\n\nl1\nl2\nl3\nl4\nl5 old words here\nl6\nl7\nl8\n\n"
      "<!-- halm:section=gone -->\n## Gone\ntwo words\n\n"
      "<!-- halm:section=same -->\n## Same\nkept\n";
  // "same" moves ahead of "intro" and gains only a CRLF, trailing spaces and blank lines, which
  // splitting removes. "intro" has one edited line, "gone" is dropped and "fresh" is new.
  const std::string new_src =
      "# T\n\n<!-- halm:section=same -->\n## Same\nkept   \r\n\n\n"
      "<!-- halm:section=intro -->\n## Intro\n\nl1\nl2\nl3\nl4\nl5 new words\nl6\nl7\nl8\n\n"
      "<!-- halm:section=fresh -->\n## Fresh\n";
  write_file(p / "source.md", old_src);
  auto from = git_ops::commit_all(p, "from").value();
  write_file(p / "source.md", new_src);
  auto to = git_ops::commit_all(p, "to").value();

  auto rows = git_ops::diff_sections(p, from, to);
  ASSERT_TRUE(rows) << rows.error();
  // Four rows follow the order of the new source, and the removed "gone" comes last.
  ASSERT_EQ(rows->size(), 5u);
  auto a = git_ops::split_sections(old_src);
  auto b = git_ops::split_sections(new_src);
  const auto& r = *rows;
  EXPECT_EQ(r[0].section_id, std::nullopt);  // "# T" before the first anchor
  EXPECT_EQ(r[0].change, git_ops::SectionChange::Unchanged);
  EXPECT_EQ(r[1].section_id, "same");
  EXPECT_EQ(r[1].change, git_ops::SectionChange::Unchanged);
  EXPECT_EQ(r[1].diff_text, "");

  EXPECT_EQ(r[2].section_id, "intro");
  EXPECT_EQ(r[2].change, git_ops::SectionChange::Changed);
  // Whole changed lines are counted, not just the differing words: "l5 new words" adds 3 and "l5
  // old words here" removes 4, though "l5" and "words" occur in both.
  EXPECT_EQ(r[2].words_added, 3u);
  EXPECT_EQ(r[2].words_removed, 4u);
  EXPECT_EQ(r[2].diff_text, git_hunks(t.path(), a[1].text, b[2].text));
  EXPECT_TRUE(r[2].diff_text.starts_with("@@"));

  EXPECT_EQ(r[3].section_id, "fresh");
  EXPECT_EQ(r[3].change, git_ops::SectionChange::Added);
  EXPECT_EQ(r[3].words_added, 5u);  // the anchor line counts three words
  EXPECT_EQ(r[3].words_removed, 0u);
  EXPECT_EQ(r[3].diff_text, git_hunks(t.path(), "", b[3].text));

  EXPECT_EQ(r[4].section_id, "gone");
  EXPECT_EQ(r[4].change, git_ops::SectionChange::Removed);
  EXPECT_EQ(r[4].words_added, 0u);
  EXPECT_EQ(r[4].diff_text, git_hunks(t.path(), a[2].text, ""));

  EXPECT_EQ(git_ops::diffs_to_json({r[3]}),
            R"([{"sectionId":"fresh","change":"added","wordsAdded":5,"wordsRemoved":0,"diffText":"@@ -0,0 +1,2 @@\n+<!-- halm:section=fresh -->\n+## Fresh"}])");

  auto same = git_ops::diff_sections(p, to, to).value();
  for (const auto& row : same) EXPECT_EQ(row.change, git_ops::SectionChange::Unchanged);

  // A commit without source.md counts as an empty source, not an error, so the sections of the
  // older side come out as removed.
  fs::remove(p / "source.md");
  auto empty = git_ops::commit_all(p, "no source").value();
  auto all_removed = git_ops::diff_sections(p, to, empty).value();
  for (const auto& row : all_removed) EXPECT_EQ(row.change, git_ops::SectionChange::Removed);
  EXPECT_TRUE(git_ops::diff_sections(p, empty, empty)->empty());
  EXPECT_TRUE(git_ops::diff_sections(p, "zz", to).error().starts_with("invalid oid: "));
}

}  // namespace
}  // namespace halm::projects
