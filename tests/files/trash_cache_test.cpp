// Trash of local files and the system caches, into a private freedesktop trash.
#include <gtest/gtest.h>

#include <algorithm>

#include "files/local_fs.h"
#include "files/private_home.h"
#include "files/support.h"
#include "files/system_cache.h"

namespace halm::files {
namespace {

using testing::PrivateHome;
using testing::read_file;
using testing::uri;
using testing::write_file;

// A fresh folder inside the private home, on the same file system as its trash.
class InHome : public ::testing::Test {
 protected:
  // Numbers the folders case0, case1 and so on under the one private home, so that no two cases in
  // a run work in the same place.
  void SetUp() override {
    // Static, because gtest builds a new fixture object for every test. A plain member would start
    // at 0 again and hand out case0 twice.
    static int n = 0;
    base = PrivateHome::get().home() / ("case" + std::to_string(n++));
    fs::create_directories(base);
  }
  // This clears the case folder but not the trash, so entries stay there for later cases in the
  // same run. A new case needs entry names that no other case trashes.
  void TearDown() override { fs::remove_all(base); }
  // True when the trash holds the name together with its info record.
  static bool in_trash(const std::string& name) {
    // An entry has two halves: the item under files and its record under info, named after the
    // entry with .trashinfo added. The item is looked up first, and without it the record is not
    // read.
    fs::path t = PrivateHome::get().trash();
    if (!fs::exists(t / "files" / name)) return false;
    std::string info = read_file(t / "info" / (name + ".trashinfo"));
    return info.find("[Trash Info]") != std::string::npos && info.find("Path=") != std::string::npos;
  }
  // Parent of whatever a case creates. It is set in SetUp, so a derived fixture must call
  // InHome::SetUp before building paths on it.
  fs::path base;
};

TEST_F(InHome, TrashMovesFilesAndFoldersIntoTheTrash) {
  fs::path granted = base / "granted";
  write_file(granted / "doomed-file.txt", "x");
  write_file(granted / "doomed-folder" / "inner.txt", "i");
  write_file(base / "outside.txt", "o");
  // The scope is this one folder. Its parent is not granted, which puts outside.txt out of scope
  // although it lies in the same home.
  const std::vector<std::string> roots = {granted.string()};
  FsEnv env{PrivateHome::get().home()};

  ASSERT_TRUE(local_fs_trash(uri(granted / "doomed-file.txt"), roots, env));
  EXPECT_FALSE(fs::exists(granted / "doomed-file.txt"));
  EXPECT_TRUE(in_trash("doomed-file.txt"));

  // A folder moves as a whole, so its inner file must be readable under the folder's name in the
  // trash.
  ASSERT_TRUE(local_fs_trash(uri(granted / "doomed-folder"), roots, env));
  EXPECT_EQ(read_file(PrivateHome::get().trash() / "files" / "doomed-folder" / "inner.txt"), "i");

  auto missing = local_fs_trash(uri(granted / "ghost"), roots, env);
  // ASSERT rather than EXPECT, so the test stops before error() is read from a result that holds
  // none.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (granted / "ghost").string() + " does not exist");

  auto outside = local_fs_trash(uri(base / "outside.txt"), roots, env);
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("not in any granted scope"), std::string::npos);
  EXPECT_TRUE(fs::exists(base / "outside.txt"));

  // The granted folder itself is in scope.
  ASSERT_TRUE(local_fs_trash(uri(granted), roots, env));
  // This step comes last because it takes away the folder that the steps above work in.
  EXPECT_FALSE(fs::exists(granted));
}

TEST_F(InHome, TrashRecordsWhereEachEntryWasAndNeverTakesAnotherName) {
  // The case folder's name keeps these names apart from other cases' in the shared trash.
  const std::string name = base.filename().string() + " two words%.txt";
  fs::path granted = base / "granted";
  write_file(granted / name, "first");
  write_file(base / "outside.txt", "o");
  const std::vector<std::string> roots = {granted.string()};
  FsEnv env{PrivateHome::get().home()};
  const fs::path trash = PrivateHome::get().trash();

  ASSERT_TRUE(local_fs_trash(uri(granted / name), roots, env));
  std::string info = read_file(trash / "info" / (name + ".trashinfo"));
  // The record keeps slashes and percent-encodes the rest as needed: a blank becomes %20 and the
  // percent sign %25, so a reader can undo it without ambiguity. The comparison takes granted's
  // own path unescaped, so that path must hold nothing that needs escaping.
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + granted.string() + "/" + base.filename().string() +
                               "%20two%20words%25.txt\nDeletionDate="))
      << info;
  // Checks the length instead of the time itself, which changes with each run. After
  // "DeletionDate=" come 19 characters and a newline, so there is no zone, no fraction and no
  // further key.
  EXPECT_EQ(info.size(), info.find("DeletionDate=") + std::string("DeletionDate=YYYY-MM-DDThh:mm:ss\n").size()) << info;
  EXPECT_EQ(read_file(trash / "files" / name), "first");

  // The same name again goes beside the first, which stays as it was.
  write_file(granted / name, "second");
  ASSERT_TRUE(local_fs_trash(uri(granted / name), roots, env));
  EXPECT_EQ(read_file(trash / "files" / name), "first");
  // The counter goes after the whole name, extension included, and the info record carries the
  // same counter before .trashinfo, which keeps the two halves paired.
  EXPECT_EQ(read_file(trash / "files" / (name + ".2")), "second");
  EXPECT_TRUE(fs::exists(trash / "info" / (name + ".2.trashinfo")));

  // A link is trashed as itself, never what it leads to; one leading outside is refused.
  write_file(granted / name, "third");
  const std::string link = base.filename().string() + "-link";
  fs::create_symlink(granted / name, granted / link);
  ASSERT_TRUE(local_fs_trash(uri(granted / link), roots, env));
  // is_symlink looks at the entry itself. A plain exists would follow the link and could not tell
  // a moved link from a moved file.
  EXPECT_TRUE(fs::is_symlink(trash / "files" / link));
  EXPECT_EQ(read_file(granted / name), "third");
  fs::create_symlink(base / "outside.txt", granted / "out-link");
  EXPECT_FALSE(local_fs_trash(uri(granted / "out-link"), roots, env));
  EXPECT_TRUE(fs::exists(base / "outside.txt"));
}

// Builds a user home of its own below the case folder and passes it to the cache functions as an
// argument. What they trash still lands in the private home's trash, where in_trash looks.
class Caches : public InHome {
 protected:
  void SetUp() override {
    // Must run first, since it creates the base that the paths below are built on.
    InHome::SetUp();
    home = base / "user";
    cache = home / ".cache";
    npm = home / ".npm" / "_cacache";
    fs::create_directories(cache);
    fs::create_directories(npm);
  }
  fs::path home, cache, npm;
};

TEST_F(Caches, ListingSizesSortsAndSkips) {
  write_file(cache / "browser" / "a.bin", std::string(100, 'a'));
  write_file(cache / "browser" / ".hidden-inner", std::string(10, 'h'));  // counts inside the walk
  write_file(cache / "browser" / "sub" / "b.bin", std::string(50, 'b'));
  write_file(base / "elsewhere" / "huge.bin", std::string(5000, 'x'));
  // Both links lead to 5000 bytes outside the cache. One tests that the size walk does not enter
  // links, the other that a link at the top gets no row.
  fs::create_directory_symlink(base / "elsewhere", cache / "browser" / "link_in_walk");
  fs::create_directory_symlink(base / "elsewhere", cache / "top_link");
  // A hidden entry directly in the cache folder gets no row, unlike the hidden file further down,
  // whose bytes are counted.
  write_file(cache / ".hidden-top", std::string(999, 'h'));
  // The same 30 bytes as the npm entry below, to force a tie in the sort by size.
  write_file(cache / "tool.db", std::string(30, 't'));
  write_file(npm / "index-v5" / "x", std::string(30, 'n'));

  auto rows = system_caches_list(home);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "browser");
  // 100 + 10 + 50 = 160, the hidden inner file included and the linked 5000 bytes left out.
  EXPECT_EQ(rows[0].size, 160u);
  EXPECT_EQ(rows[0].root, ".cache");
  EXPECT_FALSE(rows[0].approx);
  EXPECT_EQ(rows[0].path, (cache / "browser").string());
  // Equal sizes keep table order: the .cache entry before the npm one.
  EXPECT_EQ(rows[1].name, "tool.db");
  EXPECT_EQ(rows[1].size, 30u);
  EXPECT_EQ(rows[2].name, "index-v5");
  EXPECT_EQ(rows[2].root, "_cacache");
  EXPECT_EQ(serialize_system_cache_entries({rows[1]}),
            "[{\"name\":\"tool.db\",\"path\":\"" + (cache / "tool.db").string() +
                "\",\"size\":30,\"root\":\".cache\",\"approx\":false}]");

  // No home at all and a home that does not exist both give an empty list, not an error.
  EXPECT_TRUE(system_caches_list(std::nullopt).empty());
  EXPECT_TRUE(system_caches_list(base / "nobody").empty());
}

TEST_F(Caches, AllFiveKnownFoldersInTableOrder) {
  // The second value is the last part of the path and is what a row reports as its root. "Caches"
  // occurs twice, so a root does not identify a folder and the loop below compares paths as well.
  const std::pair<std::string, std::string> folders[] = {
      {"Library/Caches", "Caches"},
      {"Library/Developer/Xcode/DerivedData", "DerivedData"},
      {"Library/Application Support/Caches", "Caches"},
      {".cache", ".cache"},
      {".npm/_cacache", "_cacache"},
  };
  std::vector<fs::path> want_dirs;
  for (const auto& [rel, root] : folders) {
    write_file(home / rel / ("entry-of-" + root) / "f", std::string(7, 'z'));
    want_dirs.push_back(home / rel);
  }
  EXPECT_EQ(known_cache_dirs(home), want_dirs);

  // Equal sizes everywhere: the stable sort keeps the table order.
  auto rows = system_caches_list(home);
  // Must stop the test on a mismatch, because the loop uses the row number to index want_dirs and
  // folders.
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].path, (want_dirs[i] / ("entry-of-" + folders[i].second)).string());
    EXPECT_EQ(rows[i].root, folders[i].second);
    EXPECT_EQ(rows[i].size, 7u);
  }

  write_file(home / "Library/Developer/Xcode/DerivedData/Build/x.o", "o");
  EXPECT_TRUE(system_cache_trash((home / "Library/Developer/Xcode/DerivedData/Build").string(), home));
  EXPECT_FALSE(fs::exists(home / "Library/Developer/Xcode/DerivedData/Build"));
}

TEST_F(Caches, SizeBudgetIsSharedAndEndsTheWalk) {
  write_file(cache / "tree" / "f1", "1");
  write_file(cache / "tree" / "d" / "f2", "22");
  // Entries: f1, d, d/f2 = three.
  struct Case {
    std::uint64_t budget;
    std::uint64_t left;
    bool complete;
  };
  // The budget is passed by reference and drops by one per entry, so 10 leaves 7. A budget of 3
  // ends at 0 with the walk still complete, while 2 runs out before the third entry.
  for (const Case c : {Case{10, 7, true}, Case{3, 0, true}, Case{2, 0, false}}) {
    std::uint64_t budget = c.budget;
    std::uint64_t size = dir_size_recursive(cache / "tree", budget);
    EXPECT_EQ(budget, c.left) << c.budget;
    if (c.complete) {
      EXPECT_EQ(size, 3u) << c.budget;
    } else {
      // The order of entries in a directory is not fixed, so the partial sum is not either: f1 and
      // d give 1 byte, d and f2 give 2.
      EXPECT_LT(size, 3u) << c.budget;
    }
  }
}

TEST_F(Caches, TrashOnlyStrictlyInsideAKnownCache) {
  write_file(cache / "deep" / "er" / "item.bin", "x");
  // Its path begins with the same text as the .cache folder, so a plain string prefix test would
  // wrongly accept it.
  write_file(home / ".cache-old" / "x", "x");
  write_file(base / "precious" / "file", "p");
  // Inside the cache by name but outside once resolved. The refusal names the resolved path, which
  // shows that the check runs on the target.
  fs::create_symlink(base / "precious" / "file", cache / "link_out");
  write_file(cache / "target-via-link", "t");
  // The reverse case: the link lies outside, but its target is in the cache, so the target is
  // trashed.
  fs::create_symlink(cache / "target-via-link", base / "link_in");

  struct Case {
    fs::path path;
    std::string want_err;  // empty: trashed
  };
  // The cache folder itself is refused because a path must lie strictly below it. The missing path
  // fails earlier, while it is being resolved, and so has a different message.
  const Case cases[] = {
      {cache, "refusing: " + cache.string() + " is not inside a known cache directory"},
      {home / ".cache-old" / "x", "refusing: " + (home / ".cache-old" / "x").string() + " is not inside"},
      {cache / "link_out", "refusing: " + (base / "precious" / "file").string() + " is not inside"},
      {cache / "nope", "canonicalize " + (cache / "nope").string() + ": No such file or directory"},
      {cache / "deep" / "er" / "item.bin", ""},
      {base / "link_in", ""},
  };
  for (const auto& c : cases) {
    auto r = system_cache_trash(c.path.string(), home);
    if (c.want_err.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().starts_with(c.want_err)) << r.error();
    }
  }
  EXPECT_TRUE(fs::exists(base / "precious" / "file"));
  EXPECT_TRUE(fs::exists(home / ".cache-old" / "x"));
  EXPECT_FALSE(fs::exists(cache / "deep" / "er" / "item.bin"));
  EXPECT_TRUE(in_trash("item.bin"));
  EXPECT_FALSE(fs::exists(cache / "target-via-link"));
  EXPECT_TRUE(in_trash("target-via-link"));

  // The deep folder still exists, since just the item below it was trashed. The refusal therefore
  // comes from the absent home, which leaves no known cache to be inside of.
  auto no_home = system_cache_trash((cache / "deep").string(), std::nullopt);
  ASSERT_FALSE(no_home);
  EXPECT_TRUE(no_home.error().starts_with("refusing: "));
}

}  // namespace
}  // namespace halm::files
