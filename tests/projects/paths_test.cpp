#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "project_test_util.h"
#include "projects/paths.h"

namespace halm::projects {
namespace {

using namespace testing;

fs::path make_marker(const fs::path& folder) {
  write_file(folder / ".halm" / "project.json", "{}");
  return folder;
}

TEST(CheckProjectFolder, RefusalsInOrder) {
  TempDir t;
  fs::create_directories(t.path() / "plain" / ".halm" / "project.json");  // a directory is no marker
  EXPECT_EQ(check_project_folder("   ").error(), "project folder path is empty");
  EXPECT_EQ(check_project_folder(" /x").error(), "project folder must be an absolute path:  /x");
  EXPECT_EQ(check_project_folder("rel/dir").error(), "project folder must be an absolute path: rel/dir");
  auto missing = (t.path() / "missing").string();
  EXPECT_EQ(check_project_folder(missing).error(),
            "project folder is unreadable (" + missing + "): No such file or directory (os error 2)");
  EXPECT_EQ(check_project_folder((t.path() / "plain").string()).error(),
            "not a Halm project: " + (t.path() / "plain").string());
}

TEST(CheckProjectFolder, AnswersTheCanonicalPathThroughLinks) {
  TempDir t;
  make_marker(t.path() / "real");
  fs::create_directory_symlink(t.path() / "real", t.path() / "alias");
  auto r = check_project_folder((t.path() / "alias" / ".").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, t.path() / "real");
}

TEST(ResolveInProject, Table) {
  TempDir t;
  fs::path root = make_marker(t.path() / "p");
  fs::create_directories(t.path() / "outside");
  fs::create_directories(t.path() / "p-sibling");
  fs::create_directories(root / "notes");
  fs::create_directory_symlink(t.path() / "outside", root / "out-link");
  fs::create_directory_symlink(root / "notes", root / "in-link");
  fs::create_symlink(t.path() / "outside" / "nothing-here.md", root / "dangling.md");
  fs::create_directory_symlink(t.path() / "outside" / "no-dir", root / "dangling-dir");
  fs::create_directory_symlink(t.path() / "p-sibling", root / "sib");

  const std::string r = root.string();
  struct Case {
    std::string rel;
    std::optional<std::string> ok;  // the resolved path, or
    std::string err;                // the refusal
  };
  const Case cases[] = {
      {"", r, ""},
      {"./notes/a.md", r + "/./notes/a.md", ""},
      {"notes//a.md", r + "/notes//a.md", ""},
      {"new/deeper/file.md", r + "/new/deeper/file.md", ""},
      {"in-link/a.md", r + "/in-link/a.md", ""},
      {"notes/../a.md", std::nullopt, "path escape: notes/../a.md"},
      {"..", std::nullopt, "path escape: .."},
      {"a\\..\\b", std::nullopt, "path escape: a\\..\\b"},
      {"/etc/x", std::nullopt, "absolute paths not allowed: /etc/x"},
      {"C:\\x", std::nullopt, "absolute paths not allowed: C:\\x"},
      {"C:a.md", std::nullopt, "invalid component: C:a.md"},
      {"\\x", std::nullopt, "invalid component: \\x"},
      {"out-link/x.md", std::nullopt,
       "path escapes the project: " + r + "/out-link/x.md resolves to " + (t.path() / "outside").string() +
           ", outside " + r},
      {"out-link", std::nullopt,
       "path escapes the project: " + r + "/out-link resolves to " + (t.path() / "outside").string() + ", outside " +
           r},
      {"sib/x", std::nullopt,
       "path escapes the project: " + r + "/sib/x resolves to " + (t.path() / "p-sibling").string() + ", outside " +
           r},
      // A write through a dangling link would land wherever the link points.
      {"dangling.md", std::nullopt, "dangling link not allowed: " + r + "/dangling.md"},
      {"dangling-dir/x.md", std::nullopt, "dangling link not allowed: " + r + "/dangling-dir"},
  };
  for (const auto& c : cases) {
    auto got = resolve_in_project(root, c.rel);
    if (c.ok) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error();
      EXPECT_EQ(got->string(), *c.ok) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel << " resolved to " << got->string();
      EXPECT_EQ(got.error(), c.err) << c.rel;
    }
  }
}

TEST(RefuseGitDir, OnlyTheFirstRealComponentCounts) {
  EXPECT_FALSE(refuse_git_dir(".git/hooks/pre-commit"));
  EXPECT_FALSE(refuse_git_dir("./.git/config"));
  EXPECT_FALSE(refuse_git_dir(".git"));
  EXPECT_TRUE(refuse_git_dir("notes/.git/x"));
  EXPECT_TRUE(refuse_git_dir(".github/workflows/x.yml"));
  EXPECT_TRUE(refuse_git_dir(""));
}

TEST(WriteProjectFileAtomic, CreatesFoldersReplacesAndLeavesNoTemporary) {
  TempDir t;
  auto target = t.path() / "notes" / "a.md";
  ASSERT_TRUE(write_project_file_atomic(target, "one"));
  ASSERT_TRUE(write_project_file_atomic(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.path() / "notes")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.md"});
}

TEST(WriteProjectFileAtomic, ReplacesALinkItselfNotItsTarget) {
  TempDir t;
  write_file(t.path() / "outside.txt", "keep");
  fs::create_symlink(t.path() / "outside.txt", t.path() / "link.txt");
  ASSERT_TRUE(write_project_file_atomic(t.path() / "link.txt", "new"));
  EXPECT_EQ(read_file(t.path() / "outside.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(t.path() / "link.txt"));
}

TEST(WriteProjectFileAtomic, TemporaryNames) {
  const std::pair<std::string, std::string> cases[] = {{"/p/source.md", "/p/source.tmp.42"},
                                                       {"/p/README", "/p/README.tmp.42"},
                                                       {"/p/.gitignore", "/p/.gitignore.tmp.42"},
                                                       {"/p/a.tar.gz", "/p/a.tar.tmp.42"}};
  for (const auto& [target, tmp] : cases) EXPECT_EQ(atomic_temp_path(target, 42).string(), tmp);
}

TEST(FindProjectRoot, WalksUpToTheHomeFolderOnly) {
  TempDir t;
  fs::path home = t.path() / "home";
  make_marker(t.path());  // above home: never tested
  fs::path proj = make_marker(home / "work" / "proj");
  write_file(proj / "notes" / "a.md", "x");
  std::map<std::string, std::string> vars{{"HOME", home.string()}};
  platform_dirs::EnvReader env = [&](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(find_project_root((proj / "notes" / "a.md").string(), env), proj);
  EXPECT_EQ(find_project_root(proj.string() + "/", env), proj / "");
  EXPECT_EQ(find_project_root((home / "work").string(), env), std::nullopt);
  vars["HOME"] = home.string() + "/";
  EXPECT_EQ(find_project_root((home / "work").string(), env), std::nullopt);
  make_marker(home);
  EXPECT_EQ(find_project_root((home / "work").string(), env), home);
}

TEST(ProjectsRoot, FolderNameFollowsTheProfile) {
  std::map<std::string, std::string> vars{{"HOME", "/home/ann"}};
  platform_dirs::EnvReader env = [&](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(projects_root(env).value(), "/home/ann/Halm Projects");
  vars["HALM_APP_DIR"] = "work";
  EXPECT_EQ(projects_root(env).value(), "/home/ann/Halm Projects (work)");
}

TEST(DirExistsAndMarker, TestDifferentFiles) {
  TempDir t;
  write_file(t.path() / "state-only" / ".halm" / "state.json", "{}");
  make_marker(t.path() / "marker-only");
  EXPECT_TRUE(dir_exists((t.path() / "state-only").string()));
  EXPECT_FALSE(check_project_folder((t.path() / "state-only").string()));
  EXPECT_FALSE(dir_exists((t.path() / "marker-only").string()));
  EXPECT_TRUE(check_project_folder((t.path() / "marker-only").string()));
}

TEST(ScanRoot, ListsProjectFoldersSortedBytewise) {
  TempDir t;
  make_marker(t.path() / "b-proj");
  make_marker(t.path() / "B-proj");
  make_marker(t.path() / ".templates");
  fs::create_directories(t.path() / "not-a-project");
  write_file(t.path() / "file.txt", "x");
  auto r = scan_root("  " + t.path().string() + "  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{(t.path() / "B-proj").string(), (t.path() / "b-proj").string()}));
  EXPECT_EQ(scan_root((t.path() / "missing").string()).value(), std::vector<std::string>{});
  EXPECT_EQ(scan_root(" ").error(), "projects root path is empty");
  EXPECT_EQ(scan_root("rel").error(), "projects root must be an absolute path: rel");
}

TEST(DeleteFolder, RemovesLinksWithoutEnteringThem) {
  TempDir t;
  write_file(t.path() / "outside" / "keep.txt", "x");
  fs::path proj = make_marker(t.path() / "proj");
  fs::create_directory_symlink(t.path() / "outside", proj / "link");
  ASSERT_TRUE(delete_folder(proj.string()));
  EXPECT_FALSE(fs::exists(proj));
  EXPECT_TRUE(fs::exists(t.path() / "outside" / "keep.txt"));
  EXPECT_EQ(delete_folder((t.path() / "outside").string()).error(), "not a Halm project: " + (t.path() / "outside").string());
}

}  // namespace
}  // namespace halm::projects
