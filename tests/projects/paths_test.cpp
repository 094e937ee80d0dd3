/*
 * Checks the rules that keep file access inside a project folder, and how projects are recognised,
 * found, listed and deleted. A folder counts as a project when it holds a regular file
 * .halm/project.json, and most tests begin by creating one. Relative paths are tried first as
 * plain text and then against links, named pipes and folders that change while writes are running.
 * Error texts are compared in full in many places, so a change of wording or of the order of the
 * checks shows up here.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <optional>

#include "project_test_util.h"
#include "projects/paths.h"

namespace halm::projects {
namespace {

using namespace testing;

// Turns a folder into a project by writing its marker file, and hands the folder back so that the
// call can be used inside an expression. The marker's content plays no part in these tests.
fs::path make_marker(const fs::path& folder) {
  write_file(folder / ".halm" / "project.json", "{}");
  return folder;
}

TEST(CheckProjectFolder, RefusalsInOrder) {
  TempDir t;
  fs::create_directories(t.path() / "plain" / ".halm" / "project.json");  // a directory is no marker
  EXPECT_EQ(check_project_folder("   ").error(), "project folder path is empty");
  // The leading space is not trimmed, so the path does not start with a slash and is refused. The
  // message keeps that space, which explains the two spaces in it; scan_root does trim its
  // argument.
  EXPECT_EQ(check_project_folder(" /x").error(), "project folder must be an absolute path:  /x");
  EXPECT_EQ(check_project_folder("rel/dir").error(), "project folder must be an absolute path: rel/dir");
  auto missing = (t.path() / "missing").string();
  EXPECT_EQ(check_project_folder(missing).error(),
            "project folder is unreadable (" + missing + "): No such file or directory (os error 2)");
  EXPECT_EQ(check_project_folder((t.path() / "plain").string()).error(),
            "not a Halm project: " + (t.path() / "plain").string());
}

// The answer is the real folder, without the link and the trailing dot. The comparison holds only
// while the path of the temporary folder has no link in it.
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
  // This name begins with the project's own name. A plain comparison of text would take
  // "p-sibling" for something inside "p", so the check has to compare whole path components.
  fs::create_directories(t.path() / "p-sibling");
  fs::create_directories(root / "notes");
  fs::create_directory_symlink(t.path() / "outside", root / "out-link");
  fs::create_directory_symlink(root / "notes", root / "in-link");
  fs::create_symlink(t.path() / "outside" / "nothing-here.md", root / "dangling.md");
  fs::create_directory_symlink(t.path() / "outside" / "no-dir", root / "dangling-dir");
  fs::create_directory_symlink(t.path() / "p-sibling", root / "sib");

  const std::string r = root.string();
  // One row is one relative path with either its result or its refusal; an empty optional marks a
  // refusal.
  struct Case {
    std::string rel;
    std::optional<std::string> ok;  // the resolved path, or
    std::string err;                // the refusal
  };
  // Accepted paths keep their spelling, "./" and "//" included, and need not exist yet.
  // "in-link/a.md" also stays as written, because its target is inside. "notes/../a.md" is refused
  // although it would stay inside, and backslashes and drive letters are refused on this platform
  // too. For "out-link/x.md" the message names the folder "outside", the part of the path that
  // exists.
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
      // The text after the check is evaluated only when the check fails, so the error is not read
      // from a result that holds a path.
      ASSERT_TRUE(got) << c.rel << ": " << got.error();
      EXPECT_EQ(got->string(), *c.ok) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel << " resolved to " << got->string();
      EXPECT_EQ(got.error(), c.err) << c.rel;
    }
  }
}

// The .git guard judges where the held folder really is: a link "g -> .git"
// and a nested repository's .git are caught as well as the plain spelling.
TEST(HoldInProject, GitFoldersAreRefusedWhereverTheyReallyAre) {
  TempDir t;
  auto root = fs::canonical(make_marker(t.path() / "p"));
  fs::create_directories(root / ".git" / "hooks");
  fs::create_directories(root / "sub" / ".git");
  fs::create_directory_symlink(root / ".git", root / "g");
  // The name starts with ".git" but is a different folder, so it must stay allowed.
  fs::create_directories(root / ".github" / "workflows");
  // "refused" applies to writing and removing. "g" itself is allowed because the link lies in the
  // project's root, while "g/config" really lies in .git.
  struct Case {
    std::string rel;
    bool refused;
  } cases[] = {
      {".git/config", true},     {"./.git/hooks/pre-commit", true}, {".git", true},
      {"g/config", true},        {"g/hooks/post-checkout", true},   {"sub/.git/config", true},
      {"new/.git/config", true}, {".github/workflows/x.yml", false}, {"g", false},  // the link itself
      {"notes/a.md", false},
  };
  for (const auto& c : cases) {
    for (auto access : {Access::write, Access::remove}) {
      auto r = hold_in_project(root, c.rel, access);
      // This applies to "new/.git/config": its parent folder does not exist, so a removal reports
      // that it is missing instead of giving the refusal. A write to the same path must still be
      // refused.
      if (c.refused && access == Access::remove && !fs::exists(root / fs::path(c.rel).parent_path())) {
        EXPECT_TRUE(!r && r.error().missing()) << c.rel;  // nothing there to remove
      } else if (c.refused) {
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(r.error().refusal, "path inside .git not allowed: " + c.rel);
      } else {
        // An allowed path may still fail because its folder is absent; what it must not get is a
        // refusal.
        EXPECT_TRUE(r || r.error().missing()) << c.rel << ": " << r.error().text("hold", c.rel);
      }
    }
    // Reading is no danger and stays allowed.
    auto read = hold_in_project(root, c.rel, Access::read);
    EXPECT_TRUE(read || read.error().refusal.empty()) << c.rel;
  }
  // A refused write must leave nothing behind, neither a file in .git nor the folders it would
  // have needed on the way.
  EXPECT_FALSE(fs::exists(root / ".git" / "config"));
  EXPECT_FALSE(fs::exists(root / "new" / ".git"));
}

TEST(HoldInProject, LinksOutOfTheProjectAreNeitherReadNorWrittenNorAppended) {
  TempDir t;
  auto root = fs::canonical(make_marker(t.path() / "p"));
  write_file(t.path() / "outside.txt", "outside");
  fs::create_directories(t.path() / "outdir");
  // Three links are set up: to a file outside, to a file inside and to a folder outside. The named
  // pipe stands for a file that could make a plain open wait forever.
  fs::create_symlink(t.path() / "outside.txt", root / "file-link");
  fs::create_symlink(root / ".halm" / "project.json", root / "inner-link");
  fs::create_directory_symlink(t.path() / "outdir", root / "dir-link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  const std::string loop = "Too many levels of symbolic links (os error 40)";
  for (const auto& [rel, verb] : {std::pair{"file-link", "read"}, {"file-link", "append"}, {"file-link", "write"},
                                  {"dir-link/x.txt", "write"}, {"dir-link/x.txt", "read"}}) {
    // The result starts out as a success. Reading returns bytes where writing and appending return
    // nothing, so just its error is copied over to let one pair of checks serve all three.
    std::expected<void, ProjectIoError> r;
    if (std::string(verb) == "read") {
      if (auto bytes = read_in_project(root, rel); !bytes) r = std::unexpected(bytes.error());
    } else {
      r = std::string(verb) == "write" ? write_in_project(root, rel, "x") : append_in_project(root, rel, "x\n");
    }
    ASSERT_FALSE(r) << verb << " " << rel;
    EXPECT_TRUE(r.error().refusal.starts_with("path escapes the project: ")) << verb << " " << rel;
  }
  // The final open never follows a link, even one that stays inside.
  EXPECT_EQ(read_in_project(root, "inner-link").error().text("read", "inner-link"), "read inner-link: " + loop);
  EXPECT_EQ(append_in_project(root, "inner-link", "x\n").error().text("append", "i"), "append i: " + loop);
  // A named pipe is neither read nor appended to, and neither waits.
  EXPECT_EQ(read_in_project(root, "pipe").error().text("read", "pipe"), "read pipe: not a regular file");
  // Error 6 is what Linux gives when a pipe without a reader is opened for writing in non-blocking
  // mode. A blocking open would wait here for a reader.
  EXPECT_EQ(append_in_project(root, "pipe", "x\n").error().text("append", "p"),
            "append p: No such device or address (os error 6)");
  // Replacing a link replaces the link; the file it named keeps its bytes.
  ASSERT_TRUE(write_in_project(root, "inner-link", "new"));
  EXPECT_FALSE(fs::is_symlink(root / "inner-link"));
  EXPECT_EQ(read_file(root / ".halm" / "project.json"), "{}");
  ASSERT_TRUE(delete_in_project(root, "inner-link"));
  // Deleting something that is not there counts as success, even when its folder is missing too.
  EXPECT_TRUE(delete_in_project(root, "nothing/here.txt"));
  EXPECT_EQ(read_file(t.path() / "outside.txt"), "outside");
  EXPECT_TRUE(fs::is_empty(t.path() / "outdir"));
  // The folder itself is no file; NUL bytes are refused, not cut.
  EXPECT_EQ(write_in_project(root, "./", "x").error().io, std::errc::is_a_directory);
  // The length of 11 is given because the string would otherwise end at the NUL: five characters,
  // the NUL, then five more.
  EXPECT_EQ(read_in_project(root, std::string("a.txt\0.evil", 11)).error().refusal, "relative path holds a NUL byte");
}

// A folder swapped for a link on the way out of the project, while writes run,
// never receives a file: each write holds its folder and checks where it is.
TEST(HoldInProject, WritesNeverLandOutsideWhileAFolderIsSwappedForALink) {
  TempDir t;
  auto root = fs::canonical(make_marker(t.path() / "p"));
  fs::create_directories(root / "notes");
  fs::create_directories(t.path() / "outside");
  std::atomic<bool> stop{false};
  fs::create_directory_symlink(t.path() / "outside", root / "notes.link");
  // The thread keeps changing what "notes" is while the loop below writes through that name.
  std::thread swapper([&] {
    // The folder and the link trade places atomically, so "notes" is always there.
    const auto notes = root / "notes", link = root / "notes.link";
    while (!stop) ::renameat2(AT_FDCWD, notes.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int escapes_refused = 0;
  // Makes at least 200 writes and goes on until one has been refused, with 20,000 as the upper
  // limit. The names repeat after 50, so later writes replace earlier files.
  for (int i = 0; i < 20000 && (i < 200 || escapes_refused == 0); ++i) {
    auto w = write_in_project(root, "notes/n" + std::to_string(i % 50) + ".md", "x");
    if (!w && w.error().refusal.starts_with("path escapes the project")) ++escapes_refused;
  }
  // The swapping must be over before the outside folder is examined and before the temporary
  // folder is removed.
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(t.path() / "outside"));
  // At least one write must have met the link, or the empty outside folder would prove nothing.
  EXPECT_GT(escapes_refused, 0);
}

// The temporary file lies in the target's own folder, and a rename within one file system can
// replace the target in a single step. The last extension gives way to ".tmp." and the number:
// "a.tar.gz" becomes "a.tar.tmp.42". A name that merely starts with a dot, like ".gitignore",
// counts as having no extension.
TEST(AtomicTempPath, TemporaryNames) {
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
  // The lookup holds the map by reference, so the changes to HOME further down take effect without
  // a new reader.
  platform_dirs::EnvReader env = [&](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // The walk may start at a file; the first folder on the way up that has the marker is the
  // answer.
  EXPECT_EQ(find_project_root((proj / "notes" / "a.md").string(), env), proj);
  // The trailing slash is kept in the result. Comparing with proj / "" matters, because a path
  // with a final slash is not equal to one without it.
  EXPECT_EQ(find_project_root(proj.string() + "/", env), proj / "");
  EXPECT_EQ(find_project_root((home / "work").string(), env), std::nullopt);
  // The walk must also recognise the home folder when HOME ends in a slash. If it did not, it
  // would go on to the marker above and return that folder.
  vars["HOME"] = home.string() + "/";
  EXPECT_EQ(find_project_root((home / "work").string(), env), std::nullopt);
  make_marker(home);
  // The home folder itself is still tested before the walk stops.
  EXPECT_EQ(find_project_root((home / "work").string(), env), home);
}

// With HALM_APP_DIR set, its value is added to the folder name in brackets, so each profile gets a
// separate folder.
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

// The two functions look for different files: dir_exists wants .halm/state.json and
// check_project_folder wants .halm/project.json. So dir_exists answers false for "marker-only"
// although that folder is there.
TEST(DirExistsAndMarker, TestDifferentFiles) {
  TempDir t;
  write_file(t.path() / "state-only" / ".halm" / "state.json", "{}");
  make_marker(t.path() / "marker-only");
  EXPECT_TRUE(dir_exists((t.path() / "state-only").string()));
  EXPECT_FALSE(check_project_folder((t.path() / "state-only").string()));
  EXPECT_FALSE(dir_exists((t.path() / "marker-only").string()));
  EXPECT_TRUE(check_project_folder((t.path() / "marker-only").string()));
}

// Capital letters come before small ones in byte order, so "B-proj" is first. This needs a file
// system that tells the two names apart. ".templates" has a marker but is left out because of its
// leading dot.
TEST(ScanRoot, ListsProjectFoldersSortedBytewise) {
  TempDir t;
  make_marker(t.path() / "b-proj");
  make_marker(t.path() / "B-proj");
  make_marker(t.path() / ".templates");
  fs::create_directories(t.path() / "not-a-project");
  write_file(t.path() / "file.txt", "x");
  // Spaces around the root are trimmed, and the paths returned do not contain them.
  auto r = scan_root("  " + t.path().string() + "  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{(t.path() / "B-proj").string(), (t.path() / "b-proj").string()}));
  // A root that does not exist yet gives an empty list, not an error.
  EXPECT_EQ(scan_root((t.path() / "missing").string()).value(), std::vector<std::string>{});
  EXPECT_EQ(scan_root(" ").error(), "projects root path is empty");
  EXPECT_EQ(scan_root("rel").error(), "projects root must be an absolute path: rel");
}

// The link in the project is removed as a link, so the file it leads to survives. The folder
// "outside" has no marker, and a direct request to delete it is refused.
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
