#include "common/held_dir.h"
#include "common/os_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/files.h"

namespace fs = std::filesystem;
namespace hd = halm::held_dir;

namespace {

using halm::testing::read_file;
using halm::testing::TempDir;
using halm::testing::write_file;

TEST(HeldDir, OpenRegularRefusesPipesDevicesFoldersAndLinksWithoutWaiting) {
  TempDir d;
  write_file(d / "plain", "bytes");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "plain", d / "link");
  auto dir = hd::hold(d.path());
  ASSERT_TRUE(dir);
  const auto not_regular = hd::make_error_code(hd::HeldError::not_regular);
  struct Case {
    std::string name;
    std::error_code want;  // empty: opens
  } cases[] = {
      {"plain", {}},
      {"pipe", not_regular},  // no writer: a blocking open would never return
      {"folder", std::error_code(EISDIR, std::generic_category())},
      {"link", std::error_code(ELOOP, std::generic_category())},
      {"missing", std::error_code(ENOENT, std::generic_category())},
  };
  for (const auto& c : cases) {
    auto fd = hd::open_regular(dir->fd.get(), c.name);
    EXPECT_EQ(fd ? std::error_code() : fd.error(), c.want) << c.name;
  }
  // By path: the last link is followed unless refused; a device is no file.
  EXPECT_TRUE(hd::open_regular(d / "link"));
  EXPECT_EQ(hd::open_regular(d / "link", hd::LastLink::refuse).error(), std::error_code(ELOOP, std::generic_category()));
  EXPECT_EQ(hd::open_regular(fs::path("/dev/zero")).error(), not_regular);
  EXPECT_EQ(hd::open_regular(d / "pipe").error(), not_regular);
  EXPECT_EQ(not_regular.message(), "not a regular file");
  auto fd = hd::open_regular(dir->fd.get(), "plain");
  ASSERT_TRUE(fd);
  EXPECT_EQ(halm::os_io::read_fd(fd->get()).value_or("<failed>"), "bytes");
}

TEST(HeldDir, HeldFolderStaysPutWhenItsPathIsSwappedForALink) {
  TempDir d;
  fs::create_directories(d / "docs");
  fs::create_directories(d / "elsewhere");
  auto held = hd::hold(d / "docs");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->real, fs::canonical(d / "docs"));
  fs::rename(d / "docs", d / "docs.moved");
  fs::create_directory_symlink(d / "elsewhere", d / "docs");
  EXPECT_EQ(hd::location(held->fd.get()).value_or("<failed>"), fs::canonical(d / "docs.moved"));
  ASSERT_TRUE(hd::replace(held->fd.get(), "a.txt", "held", {}));
  EXPECT_EQ(read_file(d / "docs.moved" / "a.txt"), "held");
  EXPECT_TRUE(fs::is_empty(d / "elsewhere"));
  // Holding the path now finds the link's target, where a caller's check sees it.
  EXPECT_EQ(hd::hold(d / "docs")->real, fs::canonical(d / "elsewhere"));
  // One level down by name never goes through a link.
  EXPECT_EQ(hd::hold_at(hd::hold(d.path())->fd.get(), "docs").error(), ENOTDIR);
  EXPECT_EQ(hd::hold_below(*hd::hold(d.path()), {"docs", "x"}, true).error(), ENOTDIR);
  EXPECT_TRUE(fs::is_empty(d / "elsewhere"));
  auto made = hd::hold_below(*hd::hold(d.path()), {"docs.moved", "new", "deeper"}, true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->real, fs::canonical(d / "docs.moved" / "new" / "deeper"));
  // A removed folder has no place to report.
  auto gone = hd::hold(d / "docs.moved" / "new" / "deeper");
  fs::remove(d / "docs.moved" / "new" / "deeper");
  EXPECT_FALSE(hd::location(gone->fd.get()));
}

TEST(HeldDir, ReplaceUsesShortExclusiveTemporariesAndNeverFollowsTheTarget) {
  TempDir d;
  auto dir = hd::hold(d.path());
  ASSERT_TRUE(dir);
  write_file(d / "outside", "keep");
  fs::create_symlink(d / "outside", d / "target");
  // The link itself is replaced; the file it pointed to keeps its bytes.
  ASSERT_TRUE(hd::replace(dir->fd.get(), "target", "new", {}));
  EXPECT_FALSE(fs::is_symlink(d / "target"));
  EXPECT_EQ(read_file(d / "target"), "new");
  EXPECT_EQ(read_file(d / "outside"), "keep");
  // no_replace leaves an existing entry alone and no temporary behind.
  auto r = hd::replace(dir->fd.get(), "target", "other", {.no_replace = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(d / "target"), "new");
  // A temporary name taken by a planted link is refused, not written through.
  fs::create_symlink(d / "outside", d / "planted.tmp");
  r = hd::replace(dir->fd.get(), "x", "y", {.temp = "planted.tmp"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(d / "outside"), "keep");
  fs::remove(d / "planted.tmp");
  int files = 0;
  for (const auto& e : fs::directory_iterator(d.path())) files += e.path().filename() != "outside" ? 1 : 0;
  EXPECT_EQ(files, 1);

  for (std::size_t len : {1u, 200u, 241u, 242u, 254u, 255u}) {
    const std::string name(len, 'x');
    const auto tmp = hd::temp_name(name);
    EXPECT_LE(tmp.size(), 255u) << len;
    EXPECT_TRUE(tmp.starts_with(hd::temp_prefix(name))) << len;
    EXPECT_TRUE(tmp.ends_with(".tmp")) << len;
    ASSERT_TRUE(hd::replace(dir->fd.get(), name, "long", {})) << len;
    EXPECT_EQ(read_file(d / name), "long");
  }
  EXPECT_NE(hd::temp_name("a"), hd::temp_name("a"));
}

TEST(HeldDir, SplitAndNulRefusal) {
  struct Case {
    std::string path;
    std::string parent, name;  // empty name: no final name
  } cases[] = {
      {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"},   {"/a/./b/.", "/a", "b"}, {"b", ".", "b"},
      {"/b", "/", "b"},    {"a//b", "a", "b"},     {"/", "", ""},          {"/a/..", "", ""},
      {".", "", ""},
  };
  for (const auto& c : cases) {
    auto s = hd::split(c.path);
    if (c.name.empty()) {
      EXPECT_FALSE(s) << c.path;
      continue;
    }
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->parent, fs::path(c.parent)) << c.path;
    EXPECT_EQ(s->name, c.name) << c.path;
  }
  EXPECT_TRUE(hd::refuse_nul("/a/b", "project folder path"));
  EXPECT_EQ(hd::refuse_nul(std::string("b.txt\0.evil", 11), "file URI").error(), "file URI holds a NUL byte");
}

// A thread swaps the folder for a link to another folder and back while
// writes go to the held folder's path: whatever was held, no write ever lands
// in the link's target when the caller checks the held place.
TEST(HeldDir, CheckedHoldKeepsEveryWriteInsideWhileTheFolderIsSwapped) {
  TempDir d;
  const auto inside = d / "scope" / "sub";
  const auto parked = d / "scope" / "sub.real";
  const auto outside = d / "outside";
  fs::create_directories(inside);
  fs::create_directories(outside);
  const auto scope = fs::canonical(d / "scope");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::rename(inside.c_str(), parked.c_str());
      ::symlink(outside.c_str(), inside.c_str());
      ::unlink(inside.c_str());
      ::rename(parked.c_str(), inside.c_str());
    }
  });
  int written = 0, refused = 0;
  // At least 3,000 writes, and on until the swap was caught at least once.
  for (int i = 0; i < 100000 && (i < 3000 || refused == 0); ++i) {
    auto dir = hd::hold(inside);
    if (!dir) continue;
    const auto rel = dir->real.lexically_relative(scope);
    if (rel.empty() || *rel.begin() == "..") {
      ++refused;
      continue;
    }
    if (hd::replace(dir->fd.get(), "f" + std::to_string(i), "x", {.sync = false})) ++written;
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace

namespace {

// Both ways of opening beneath a folder answer alike: the kernel's when it has
// openat2, and the walk used without it.
TEST(HeldDir, OpenBeneathNeverLeavesTheFolderNorFollowsALinkEitherWay) {
  TempDir d;
  const fs::path root = d / "root";
  write_file(root / "a" / "b" / "file.txt", "inside");
  write_file(d / "outside" / "file.txt", "outside");
  fs::create_directory_symlink(d / "outside", root / "out");
  fs::create_directory_symlink(root / "a", root / "in");
  fs::create_symlink(root / "a" / "b" / "file.txt", root / "a" / "b" / "last");
  auto held = hd::hold(root);
  ASSERT_TRUE(held);
  const int loop = ELOOP;
  struct Case {
    std::vector<std::string> names;
    int flags;
    int want;  // 0: opens
  } cases[] = {
      {{"a", "b", "file.txt"}, O_RDONLY, 0},
      {{}, O_RDONLY | O_DIRECTORY, 0},
      {{"a", "b"}, O_PATH | O_DIRECTORY, 0},
      {{"out", "file.txt"}, O_RDONLY, loop},        // a link out, on the way
      {{"in", "b", "file.txt"}, O_RDONLY, loop},    // a link that stays inside is still a link
      {{"a", "b", "last"}, O_RDONLY, loop},         // a link as the last name
      {{"out"}, O_RDONLY | O_DIRECTORY, ENOTDIR},   // a link where a folder is asked for
      {{"a", "..", "a"}, O_RDONLY | O_DIRECTORY, EINVAL},
      {{"a", "b/file.txt"}, O_RDONLY, EINVAL},
      {{"a", "", "b"}, O_RDONLY | O_DIRECTORY, EINVAL},
      {{"a", "missing", "x"}, O_RDONLY, ENOENT},
      {{"a", "b", "file.txt", "x"}, O_RDONLY, ENOTDIR},
  };
  for (auto open : {&hd::open_beneath, &hd::open_beneath_walk}) {
    const bool walk = open == &hd::open_beneath_walk;
    for (const auto& c : cases) {
      auto fd = open(held->fd.get(), c.names, c.flags);
      std::string shown = walk ? "walk:" : "openat2:";
      for (const auto& n : c.names) shown += "/" + n;
      EXPECT_EQ(fd ? 0 : fd.error(), c.want) << shown;
    }
    // With O_PATH the last link is the link itself, as openat2 gives it.
    auto link = open(held->fd.get(), {"out"}, O_PATH);
    ASSERT_TRUE(link) << walk;
    struct stat st {};
    ASSERT_EQ(::fstat(link->get(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << walk;
    auto file = open(held->fd.get(), {"a", "b", "file.txt"}, O_RDONLY);
    ASSERT_TRUE(file);
    EXPECT_EQ(halm::os_io::read_fd(file->get()).value_or("<failed>"), "inside");
  }
  auto regular = hd::open_regular_beneath(held->fd.get(), {"out", "file.txt"});
  ASSERT_FALSE(regular);
  EXPECT_EQ(regular.error(), std::error_code(ELOOP, std::generic_category()));
  EXPECT_EQ(hd::open_regular_beneath(held->fd.get(), {"a"}).error(), std::error_code(EISDIR, std::generic_category()));

  // By path below a folder: the folder's own path may hold links, what is below it may not.
  fs::create_directory_symlink(root, d / "root-link");
  auto code = [](int e) { return std::error_code(e, std::generic_category()); };
  const struct {
    fs::path root, path;
    std::error_code want;
  } below[] = {
      {root, root / "a" / "b" / "file.txt", {}},
      {d / "root-link", d / "root-link" / "a" / "b" / "file.txt", {}},
      {root, root / "a/./b//file.txt", {}},
      {root, root / "out" / "file.txt", code(ELOOP)},
      {root, root / "in" / "b" / "file.txt", code(ELOOP)},
      {root, root / "a" / ".." / "a" / "b" / "file.txt", code(EINVAL)},
      {root, d / "outside" / "file.txt", code(EXDEV)},
      {root, root, code(EXDEV)},
      {root, fs::path("a/b/file.txt"), code(EXDEV)},
  };
  for (const auto& c : below) {
    auto fd = hd::open_regular_below(c.root, c.path);
    EXPECT_EQ(fd ? std::error_code() : fd.error(), c.want) << c.path;
  }
}

}  // namespace
