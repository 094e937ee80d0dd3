// The shared directory walker on real temporary trees.
#include "common/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace halm::walk {
namespace {

namespace fs = std::filesystem;
using halm::testing::TempDir;
using halm::testing::write_bytes;

std::string rel(const fs::path& root, const fs::path& p) { return p == root ? "." : p.lexically_relative(root).string(); }

// The tree: a/, a/x.jpg, a/b/, a/b/y.png, c.txt, d/ (empty)
void make_tree(const fs::path& r) {
  fs::create_directories(r / "a" / "b");
  fs::create_directories(r / "d");
  write_bytes(r / "a" / "x.jpg", "x");
  write_bytes(r / "a" / "b" / "y.png", "y");
  write_bytes(r / "c.txt", "c");
}

std::vector<Entry> collect(const fs::path& root, Options o = {}, std::vector<Error>* errors = nullptr) {
  std::vector<Entry> out;
  walk(root, o, [&](const Entry& e) { out.push_back(e); return Visit::Continue; },
       [&](const Error& e) {
         if (errors) errors->push_back(e);
       });
  return out;
}

// Each folder's entries in the order the file system lists them (readdir order).
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  return v;
}

TEST(Walk, DepthFirstFolderBeforeContentsInListingOrder) {
  TempDir t("halm-walk");
  make_tree(t.path());
  auto all = collect(t.path());
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(fs::path(all[0].path), t.path());
  EXPECT_EQ(all[0].depth, 0u);
  EXPECT_EQ(all[0].kind, Kind::Dir);
  std::map<std::string, std::size_t> pos;
  for (std::size_t i = 0; i < all.size(); ++i) pos[rel(t.path(), all[i].path)] = i;
  // folder before contents, and a folder's whole subtree directly after it
  EXPECT_LT(pos["a"], pos["a/x.jpg"]);
  EXPECT_LT(pos["a"], pos["a/b"]);
  EXPECT_LT(pos["a/b"], pos["a/b/y.png"]);
  std::size_t a_end = std::max({pos["a/x.jpg"], pos["a/b/y.png"], pos["a/b"]});
  EXPECT_EQ(a_end - pos["a"], 3u);
  // siblings come in readdir order
  for (const fs::path& dir : std::vector<fs::path>{t.path(), t.path() / "a"}) {
    std::vector<std::string> seen;
    for (const auto& e : all)
      if (fs::path(e.path).parent_path() == dir && e.path != t.path()) seen.push_back(fs::path(e.path).filename().string());
    EXPECT_EQ(seen, listing(dir)) << dir;
  }
  EXPECT_EQ(all[pos["a/b/y.png"]].depth, 3u);
  EXPECT_EQ(all[pos["c.txt"]].kind, Kind::File);
}

TEST(Walk, LinksBelowTheRootAreReportedNotFollowedUnlessAsked) {
  TempDir t("halm-walk");
  make_tree(t.path() / "real");
  fs::create_directory_symlink(t.path() / "real" / "a", t.path() / "real" / "link-to-a");
  fs::create_symlink(t.path() / "real" / "c.txt", t.path() / "real" / "link-to-c");
  fs::create_directory_symlink(t.path() / "real", t.path() / "rootlink");

  // The root is a link: followed; the links below it are not.
  auto plain = collect(t.path() / "rootlink");
  std::set<std::string> names;
  for (const auto& e : plain) names.insert(rel(t.path() / "rootlink", e.path));
  EXPECT_TRUE(plain[0].followed_link);
  EXPECT_EQ(plain[0].kind, Kind::Dir);
  EXPECT_TRUE(names.count("a/b/y.png"));
  EXPECT_FALSE(names.count("link-to-a/x.jpg"));
  for (const auto& e : plain)
    if (fs::path(e.path).filename() == "link-to-a" || fs::path(e.path).filename() == "link-to-c") {
      EXPECT_EQ(e.kind, Kind::Symlink);
    }

  auto followed = collect(t.path() / "real", Options{.follow_links = true});
  names.clear();
  for (const auto& e : followed) names.insert(rel(t.path() / "real", e.path));
  EXPECT_TRUE(names.count("link-to-a/b/y.png"));
  for (const auto& e : followed) {
    if (fs::path(e.path).filename() == "link-to-c") {
      EXPECT_EQ(e.kind, Kind::File);
      EXPECT_TRUE(e.followed_link);
    }
  }
}

TEST(Walk, LinkLoopsAreReportedOnceAndNotEntered) {
  TempDir t("halm-walk");
  make_tree(t.path());
  fs::create_directory_symlink(t.path(), t.path() / "a" / "b" / "up");  // back to the root
  fs::create_directory_symlink(t.path() / "a", t.path() / "a" / "self");
  std::vector<Error> errors;
  auto all = collect(t.path(), Options{.follow_links = true}, &errors);
  EXPECT_EQ(all.size(), 7u);  // the tree itself, no looped copies
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.code, ELOOP);
    EXPECT_NE(e.text.find("link loop"), std::string::npos);
  }
}

TEST(Walk, SkipStopDepthAndErrors) {
  TempDir t("halm-walk");
  make_tree(t.path());
  std::vector<std::string> seen;
  walk(t.path(), {}, [&](const Entry& e) {
    seen.push_back(rel(t.path(), e.path));
    return fs::path(e.path).filename() == "a" ? Visit::SkipDir : Visit::Continue;
  });
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("a/", 0) == 0; }), 0);

  std::size_t n = 0;
  EXPECT_FALSE(walk(t.path(), {}, [&](const Entry&) { return ++n == 2 ? Visit::Stop : Visit::Continue; }));
  EXPECT_EQ(n, 2u);

  auto shallow = collect(t.path(), Options{.max_depth = 1});
  for (const auto& e : shallow) EXPECT_LE(e.depth, 1u);
  EXPECT_EQ(shallow.size(), 4u);

  std::vector<Error> errors;
  EXPECT_TRUE(collect(t.path() / "missing", {}, &errors).empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, ENOENT);

  // A single file as the root is reported alone.
  auto one = collect(t.path() / "c.txt");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].kind, Kind::File);

  if (::geteuid() != 0) {  // permissions do not bind root
    ::chmod((t.path() / "a" / "b").c_str(), 0);
    errors.clear();
    auto rest = collect(t.path(), {}, &errors);
    ::chmod((t.path() / "a" / "b").c_str(), 0755);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(rest.size(), 6u);  // b itself is reported, y.png cannot be
  }
}

TEST(Walk, KeepsOneDirectoryHandleOpenAtATime) {
  TempDir t("halm-walk");
  make_tree(t.path());
  fs::create_directories(t.path() / "a" / "b" / "c" / "d" / "e");
  auto open_fds = [] {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  const std::size_t before = open_fds();
  std::size_t most = 0;
  walk(t.path(), {}, [&](const Entry&) {
    most = std::max(most, open_fds());
    return Visit::Continue;
  });
  EXPECT_EQ(most, before);  // none is held while entries are reported
}

// A second thread keeps trading the folder "a" with a link to an outside
// folder of the same shape while the tree is walked: a folder below "a",
// opened by its path after "a" was listed, must never be the outside one.
TEST(Walk, AFolderSwappedForALinkOnTheWayIsNeverEntered) {
  TempDir t("halm-walk");
  const fs::path root = t / "root";
  write_bytes(root / "a" / "b" / "inside.jpg", "i");
  write_bytes(t / "outside" / "b" / "outside-only.jpg", "o");
  fs::create_directory_symlink(t / "outside", root / "a-alt");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (root / "a").c_str(), AT_FDCWD, (root / "a-alt").c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  int outside = 0, inside = 0;
  for (int i = 0; i < 2000; ++i) {
    for (const auto& e : collect(root)) {
      outside += e.path.ends_with("outside-only.jpg");
      inside += e.path.ends_with("inside.jpg");
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace halm::walk
