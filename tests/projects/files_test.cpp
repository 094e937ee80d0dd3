/*
 * Exercises reading and writing inside a project folder, the history log, the named templates and
 * the per-document file store. Callers pass a root and a relative path or name, and get back a
 * value or an error text, which the tests compare in full or by its start. Much of the checking
 * concerns what must be refused: paths that climb out, anything in .git, links in place of
 * folders, and names that could act as paths. Disk work happens under a TempDir, and the file
 * store is steered there through an injected environment reader.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "project_test_util.h"
#include "projects/files.h"

namespace halm::projects {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Success and failure are checked side by side, because several missing things are deliberately no
// error: listing an absent folder gives an empty list and deleting an absent file succeeds, while
// reading an absent file fails.
TEST(ProjectFiles, ReadWriteListDelete) {
  TempDir t;
  const std::string f = testing::create_sample(t.path()).string();
  const fs::path p = f;
  EXPECT_EQ(list_dir(f, "").value(), (std::vector<std::string>{"PROJECT.md", "source.md", "template.yaml"}));
  EXPECT_TRUE(list_dir(f, "missing").value().empty());

  // The folders "notes" and "deep" do not exist yet; the write has to create them.
  ASSERT_TRUE(write_file(f, "notes/deep/a.md", "hi"));
  EXPECT_EQ(read_file(f, "notes/deep/a.md").value(), "hi");
  // Any ".." is refused by its presence, even though notes/../x.md would still end up inside the
  // project.
  EXPECT_EQ(write_file(f, "notes/../x.md", "x").error(), "path escape: notes/../x.md");
  // A file placed under .git/hooks could be run by git itself, so writes there are refused, and so
  // are deletes in .git.
  EXPECT_EQ(write_file(f, ".git/hooks/pre-commit", "x").error(), "path inside .git not allowed: .git/hooks/pre-commit");
  EXPECT_EQ(delete_file(f, ".git/config").error(), "path inside .git not allowed: .git/config");
  // An empty path names the project folder itself, hence the directory error and the gap after
  // "write" in the message.
  EXPECT_TRUE(write_file(f, "", "x").error().starts_with("write : Is a directory"));

  // The explicit length 3 is needed because the data holds a zero byte, at which a plain literal
  // would end. The byte FF cannot occur in UTF-8, so the text read fails while the raw read
  // returns the same bytes.
  ASSERT_TRUE(write_file(f, "bin.dat", std::string("\xff\x00\x01", 3)));
  EXPECT_EQ(read_file(f, "bin.dat").error(), "read bin.dat: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_raw(f, "bin.dat").value(), std::string("\xff\x00\x01", 3));
  ASSERT_TRUE(write_file(f, "empty.dat", ""));
  EXPECT_EQ(read_file_raw(f, "empty.dat").value(), "");
  EXPECT_EQ(read_file(f, "nope.md").error(), "read nope.md: No such file or directory (os error 2)");

  EXPECT_TRUE(delete_file(f, "nope.md"));
  EXPECT_TRUE(delete_file(f, "empty.dat"));
  EXPECT_FALSE(fs::exists(p / "empty.dat"));
  EXPECT_TRUE(delete_file(f, "notes").error().starts_with("delete notes: Is a directory"));

  ASSERT_TRUE(write_source(f, "# New\n"));
  EXPECT_EQ(read_source(f).value(), "# New\n");
  EXPECT_EQ(read_template(f).value(), testing::sample_spec().template_yaml);
  fs::remove(p / "template.yaml");
  EXPECT_EQ(read_template(f).error(), "read template.yaml: No such file or directory (os error 2)");
}

// A second thread keeps trading the project's folder "notes" with a link to
// a folder outside; the listing must never name what is outside.
TEST(ProjectFiles, ListingAFolderSwappedForALinkNeverListsOutside) {
  TempDir t;
  const std::string f = testing::create_sample(t.path()).string();
  const fs::path p = f;
  write_file(p / "notes" / "inside.md", "i");
  write_file(t.path() / "outside" / "outside-secret.md", "o");
  // The link starts out as "notes-alt"; after the first exchange it sits under the name "notes".
  fs::create_directory_symlink(t.path() / "outside", p / "notes-alt");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // RENAME_EXCHANGE trades both names in one step, so "notes" exists at any moment, as either
    // the folder or the link. That lets the swap fall between a check of the path and the reading
    // of its entries.
    while (!stop) {
      ::renameat2(AT_FDCWD, (p / "notes").c_str(), AT_FDCWD, (p / "notes-alt").c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  int outside = 0, inside = 0;
  for (int i = 0; i < 1000; ++i) {
    auto names = list_dir(f, "notes");
    if (!names) continue;  // refused when the check meets the link
    outside += std::count(names->begin(), names->end(), "outside-secret.md");
    inside += std::count(names->begin(), names->end(), "inside.md");
  }
  // The thread must be told to stop before join, which would otherwise wait forever. Nothing in
  // the loop above may leave the test early, since destroying a thread that is still joinable ends
  // the whole program.
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  // Guards against an empty pass: if each listing were refused or blank, the outside count would
  // be zero as well.
  EXPECT_GT(inside, 0);
}

TEST(ProjectFiles, HistoryLog) {
  TempDir t;
  const std::string f = testing::create_sample(t.path()).string();
  EXPECT_TRUE(history_read_recent(f, 10).value().empty());
  // An entry gets a newline if it lacks one, an existing newline is not doubled, and an empty
  // entry becomes an empty line. The file therefore holds three lines after these calls.
  ASSERT_TRUE(history_append(f, R"({"e":1})"));
  ASSERT_TRUE(history_append(f, "{\"e\":2}\n"));
  ASSERT_TRUE(history_append(f, ""));
  EXPECT_EQ(read_file(fs::path(f) / ".halm" / "history.jsonl"), "{\"e\":1}\n{\"e\":2}\n\n");
  // The limit picks the last lines but keeps them in file order. Of three entries, 2 returns the
  // second and the empty third, 10 returns all three and 0 returns none.
  EXPECT_EQ(history_read_recent(f, 2).value(), (std::vector<std::string>{R"({"e":2})", ""}));
  EXPECT_EQ(history_read_recent(f, 10).value().size(), 3u);
  EXPECT_TRUE(history_read_recent(f, 0).value().empty());
  write_file(fs::path(f) / ".halm" / "history.jsonl", "a\r\nb\r\n");
  EXPECT_EQ(history_read_recent(f, 10).value(), (std::vector<std::string>{"a", "b"}));

  // Something other than a regular file in the log's place is no history.
  const fs::path log = fs::path(f) / ".halm" / "history.jsonl";
  write_file(fs::path(f) / "elsewhere.jsonl", "x\n");
  // Each maker puts a different object at the log's path. A plain blocking open of the pipe would
  // hang, as nobody writes to it. The link leads to a file with one line, so an empty result shows
  // it was not followed.
  const std::pair<const char*, std::function<void()>> others[] = {
      {"a folder", [&] { fs::create_directory(log); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a link", [&] { fs::create_symlink(fs::path(f) / "elsewhere.jsonl", log); }},
  };
  for (const auto& [what, make] : others) {
    // Clears what the previous round left; for a link, remove_all deletes the link and not its
    // target.
    fs::remove_all(log);
    make();
    auto r = history_read_recent(f, 10);
    ASSERT_TRUE(r) << what << ": " << r.error();
    EXPECT_TRUE(r->empty()) << what;
  }
}

// The order of the checks shows in the results: a dot plus 120 letters is 121 long and is reported
// as too long, not as starting with a dot. A name of only spaces counts as empty because it is
// trimmed first.
TEST(Templates, NameRules) {
  const std::pair<std::string, std::string> refused[] = {
      {"   ", "template name is empty"},
      {std::string(121, 'a'), "template name is too long (max 120)"},
      {"." + std::string(120, 'a'), "template name is too long (max 120)"},
      {".hidden", "template name may not start with '.'"},
      {"a..b", "template name may not contain a path: a..b"},
      {"a/b", "template name may not contain a path: a/b"},
      {"a\\b", "template name may not contain a path: a\\b"},
  };
  for (const auto& [name, err] : refused) EXPECT_EQ(validate_template_name(name).error(), err) << name;
  // The euro sign takes three bytes, so 40 of them make exactly 120 and pass, while 41 make 123
  // and fail. The limit thus counts bytes, not characters.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xE2\x82\xAC";
  EXPECT_TRUE(validate_template_name(forty));
  EXPECT_FALSE(validate_template_name(forty + "\xE2\x82\xAC"));
  EXPECT_EQ(validate_template_name(" Plan ").value(), "Plan");
}

TEST(Templates, SaveNeverReplacesAndListing) {
  TempDir t;
  const std::string root = t.path().string();
  EXPECT_TRUE(template_list(root).value().empty());
  EXPECT_EQ(template_read(root, "x").error(),
            "read " + root + "/.templates/x.yaml: No such file or directory (os error 2)");
  auto saved = template_save(root, "  Plan  ", "a: 1\n");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, root + "/.templates/Plan.yaml");
  // The name collides with the trimmed "Plan" saved above. The read that follows proves the first
  // content survived, and that reading trims the name too.
  EXPECT_EQ(template_save(root, "Plan", "b: 2\n").error(),
            "a template named \"Plan\" already exists \xE2\x80\x94 pick another name (existing templates are never "
            "replaced)");
  EXPECT_EQ(template_read(root, " Plan").value(), "a: 1\n");
  // Listing goes by the exact ending ".yaml": "x.YAML", "y.yml", the bare ".yaml" and the
  // temporary name are left out, while a folder with that ending is listed. Only the last ending
  // is cut, giving "a.b". Order is by byte value, so the capital P comes first.
  write_file(t.path() / ".templates" / "a.b.yaml", "");
  write_file(t.path() / ".templates" / "x.YAML", "");
  write_file(t.path() / ".templates" / "y.yml", "");
  write_file(t.path() / ".templates" / ".yaml", "");
  fs::create_directories(t.path() / ".templates" / "dir.yaml");
  write_file(t.path() / ".templates" / "Plan.tmp.1", "");
  EXPECT_EQ(template_list(root).value(), (std::vector<std::string>{"Plan", "a.b", "dir"}));
}

TEST(FileStore, PathsRulesAndRoundTrip) {
  TempDir t;
  std::map<std::string, std::string> vars{{"HOME", t.path().string()}};
  // Stands in for the process environment and knows only HOME, so the store falls back to
  // .local/share below the temporary folder.
  platform_dirs::EnvReader env = [&](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // ".." fails simply because a dot is not allowed in a segment. The message quotes the whole
  // offending character, both bytes of the accented letter included, and escapes quotes and
  // newlines. Seventeen "!" report the length, so that is checked before the characters.
  const std::tuple<std::string, std::string, std::string, std::string> refused[] = {
      {"", "f", "png", "empty path segment"},
      {"d", "a/b", "png", "invalid char in segment: '/'"},
      {"..", "f", "png", "invalid char in segment: '.'"},
      {"d", "\xC3\xA9", "png", "invalid char in segment: '\xC3\xA9'"},
      {"d", "a'b", "png", "invalid char in segment: '\\''"},
      {"d", "a\nb", "png", "invalid char in segment: '\\n'"},
      {"d", "f", std::string(17, '!'), "extension too long"},
      {"d", "f", "tar.gz", "invalid char in ext: '.'"},
  };
  for (const auto& [doc, file, ext, err] : refused)
    EXPECT_EQ(store_write(doc, file, ext, "x", env).error(), err) << doc << "|" << file << "|" << ext;
  // Sixteen characters is the longest extension accepted.
  EXPECT_TRUE(project_file_store_path("d", "f", std::string(16, 'a'), env));

  ASSERT_TRUE(store_write("doc-1", "img_01", "png", "abc", env));
  ASSERT_TRUE(store_write("doc-1", "img_01", "png", "xy", env));
  auto dir = t.path() / ".local" / "share" / "app.halm.editor" / "projects" / "doc-1" / "files";
  EXPECT_EQ(read_file(dir / "img_01.png"), "xy");
  EXPECT_EQ(store_read("doc-1", "img_01", "png", env).value(), "xy");
  EXPECT_FALSE(store_exists("doc-1", "img_01", "PNG", env).value());
  // Without an extension the file name has no trailing dot, and no temporary file may remain
  // beside it.
  ASSERT_TRUE(store_write("doc-1", "img_01", "", "", env));
  EXPECT_EQ(read_file(dir / "img_01"), "");
  EXPECT_FALSE(fs::exists(dir / "img_01..tmp"));
  // The error shows just the file name after an ellipsis, not the real folder. Even this failed
  // read creates the document's folder, as the next check confirms.
  EXPECT_EQ(store_read("doc-2", "img_01", "png", env).error(), "not found: \xE2\x80\xA6/img_01.png");
  EXPECT_TRUE(fs::is_directory(t.path() / ".local" / "share" / "app.halm.editor" / "projects" / "doc-2" / "files"));
  EXPECT_TRUE(store_delete("doc-1", "img_01", "png", env));
  EXPECT_TRUE(store_delete("doc-1", "img_01", "png", env));
  EXPECT_FALSE(store_exists("doc-1", "img_01", "png", env).value());
}

}  // namespace
}  // namespace halm::projects
