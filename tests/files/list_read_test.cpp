// Listing, status and reading of local files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "files/local_fs.h"
#include "files/support.h"

namespace halm::files {
namespace {

using testing::TempDir;
using testing::uri;
using testing::write_file;

// Gives each test a fresh tree in which only root is granted: a file b of two bytes, a folder a
// with a nested deep/z.txt, a folder c with y.txt, and a link to c. The link's target lies inside
// the granted root, so where the link is missing from a listing, that is not a matter of scope.
class ListTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = t / "root";
    write_file(root / "b", "bb");
    fs::create_directories(root / "a" / "deep");
    write_file(root / "a" / "deep" / "z.txt", "z");
    fs::create_directories(root / "c");
    write_file(root / "c" / "y.txt", "yyy");
    fs::create_directory_symlink(root / "c", root / "link_to_c");
    roots = {root.string()};
  }
  std::vector<std::string> names(const std::vector<LocalFsEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.uri.substr(7 + root.string().size()));
    return out;
  }
  TempDir t;
  fs::path root;
  std::vector<std::string> roots;
  FsEnv env;
};

TEST_F(ListTree, FlatListingSkipsLinksAndHonoursLimit) {
  auto all = local_fs_list_dir(uri(root), roots, false, kListDefaultLimit, env);
  ASSERT_TRUE(all) << all.error();
  auto n = names(*all);
  // Directory order is up to the file system, so names are sorted before comparing.
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (std::vector<std::string>{"/a", "/b", "/c"}));
  for (const auto& e : *all) {
    if (e.name == "b") {
      EXPECT_EQ(e.kind, "file");
      EXPECT_EQ(e.size, 2u);
    } else {
      EXPECT_EQ(e.kind, "dir");
      EXPECT_EQ(e.size, 0u);
    }
  }
  EXPECT_EQ(local_fs_list_dir(uri(root), roots, false, 2, env)->size(), 2u);
  // A limit of 0 means no entries, not an unlimited listing.
  EXPECT_TRUE(local_fs_list_dir(uri(root), roots, false, 0, env)->empty());
}

TEST_F(ListTree, RecursiveListingIsDepthFirstLastFoundFirst) {
  auto all = local_fs_list_dir(uri(root), roots, true, kListDefaultLimit, env);
  ASSERT_TRUE(all) << all.error();
  auto n = names(*all);
  // Six entries: a, b, c, a/deep, a/deep/z.txt and c/y.txt. The link and what lies behind it add
  // nothing.
  ASSERT_EQ(n.size(), 6u);
  // The root's own entries come first, then each folder's contents after its own entry.
  std::vector<std::string> top(n.begin(), n.begin() + 3);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"/a", "/b", "/c"}));
  // Gives the index of a name, or the size of the list when the name is absent.
  auto pos = [&](const std::string& s) { return std::find(n.begin(), n.end(), s) - n.begin(); };
  EXPECT_LT(pos("/a"), pos("/a/deep"));
  EXPECT_LT(pos("/a/deep"), pos("/a/deep/z.txt"));
  // Of the two sub-folders, the one listed last is walked first.
  bool a_before_c = pos("/a") < pos("/c");
  // The expected order follows from the order the root was read in. If that was a, b, c, then c is
  // walked first: /a, /b, /c, /c/y.txt, /a/deep, /a/deep/z.txt. If c came before a, the contents
  // of a come first.
  if (a_before_c) {
    EXPECT_LT(pos("/c/y.txt"), pos("/a/deep"));
  } else {
    EXPECT_LT(pos("/a/deep"), pos("/c/y.txt"));
  }
  // An index equal to the size means not found, so the link was not listed.
  EXPECT_EQ(pos("/link_to_c"), static_cast<long>(n.size()));
  EXPECT_TRUE(local_fs_list_dir(uri(root), roots, true, 0, env)->empty());
}

// A file given as the folder is an error for a flat listing but an empty success for a recursive
// one, which passes over what it cannot open.
TEST_F(ListTree, FileUriAndUnreadableFolders) {
  auto flat = local_fs_list_dir(uri(root / "b"), roots, false, 10, env);
  ASSERT_FALSE(flat);
  EXPECT_TRUE(flat.error().starts_with("read_dir " + (root / "b").string() + ": ")) << flat.error();
  auto rec = local_fs_list_dir(uri(root / "b"), roots, true, 10, env);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->empty());

  if (::geteuid() != 0) {  // root reads every folder regardless of its mode
    fs::permissions(root / "a", fs::perms::none);
    auto r = local_fs_list_dir(uri(root), roots, true, 100, env);
    // The mode is restored before any assertion, since a failing ASSERT returns at once and would
    // leave the folder unreadable.
    fs::permissions(root / "a", fs::perms::owner_all);
    ASSERT_TRUE(r);
    auto n = names(*r);
    // The locked folder is still listed, because its entry comes from reading root; only its
    // contents are missing, and the call succeeds.
    EXPECT_NE(std::find(n.begin(), n.end(), "/a"), n.end());
    EXPECT_EQ(std::find(n.begin(), n.end(), "/a/deep"), n.end());
  }
}

TEST_F(ListTree, StatFollowsLinks) {
  // Unlike a listing, which leaves links out, a stat of the link describes the folder it points
  // to.
  auto d = local_fs_stat(uri(root / "link_to_c"), roots, env);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "dir");
  EXPECT_EQ(d->size, 0u);
  EXPECT_EQ(serialize_fs_stat(*d), "{\"kind\":\"dir\",\"size\":0,\"mtime\":" + std::to_string(d->mtime) + "}");

  // A file dated before 1970 reports 0.
  struct timespec times[2] = {{-1000, 0}, {-1000, 0}};
  // The second element of times is the modification time, here 1000 seconds before the epoch.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "b").c_str(), times, 0), 0);
  auto f = local_fs_stat(uri(root / "b"), roots, env);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "file");
  EXPECT_EQ(f->size, 2u);
  EXPECT_EQ(f->mtime, 0u);

  // The link can be created although its target does not exist. The error must name the link as it
  // was asked for, not the missing target.
  fs::create_symlink(root / "gone", root / "dangling");
  auto dangling = local_fs_stat(uri(root / "dangling"), roots, env);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().starts_with("stat " + (root / "dangling").string() + ": "));
}

TEST_F(ListTree, ReadTextAndBase64) {
  write_file(root / "bom.txt", "\xEF\xBB\xBFhi\r\n");
  write_file(root / "bin", std::string("\xFF\xFE", 2));
  write_file(root / "empty", "");
  struct Case {
    std::string file;
    std::optional<std::string> enc;
    std::string want;
    bool err = false;
  };
  // The byte order mark and CRLF must come back untouched. "BASE64" in capitals does not select
  // the encoding, so the plain text is returned. The bytes FF FE split into the six-bit values 63,
  // 63 and 56, which gives "//4=". Without an encoding the same bytes are refused as invalid
  // UTF-8.
  const Case cases[] = {
      {"bom.txt", std::nullopt, "\xEF\xBB\xBFhi\r\n"},
      {"bom.txt", "BASE64", "\xEF\xBB\xBFhi\r\n"},
      {"empty", "base64", ""},
      {"b", "base64", "YmI="},
      {"bin", "base64", "//4="},
      {"bin", std::nullopt, "read " + (root / "bin").string() + ": stream did not contain valid UTF-8", true},
      {"a", std::nullopt, "read " + (root / "a").string() + ": Is a directory", true},
  };
  for (const auto& c : cases) {
    auto r = local_fs_read_file(uri(root / c.file), roots, c.enc, env);
    if (c.err) {
      ASSERT_FALSE(r) << c.file;
      EXPECT_EQ(r.error(), c.want);
    } else {
      ASSERT_TRUE(r) << c.file << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.file;
    }
  }
}

TEST(ListHome, EntryUrisSpellOutTheHome) {
  TempDir t;
  write_file(t / "Documents" / "x.txt", "x");
  // The temp folder acts as the home, so "~" in both the URI and the granted root expands to it.
  FsEnv env{t.path()};
  auto r = local_fs_list_dir("file://~/Documents", {"~/Documents"}, false, 10, env);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].uri, "file://" + (t / "Documents" / "x.txt").string());
  // The modification time is copied from the result because it differs per run; the other fields,
  // their order and the spacing are fixed.
  const std::string row = "{\"name\":\"x.txt\",\"uri\":\"" + (*r)[0].uri + "\",\"kind\":\"file\",\"size\":1,\"mtime\":" +
                          std::to_string((*r)[0].mtime) + "}";
  EXPECT_EQ(serialize_fs_entry((*r)[0]), row);
  EXPECT_EQ(serialize_fs_entries(*r), "[" + row + "]");
  EXPECT_EQ(serialize_fs_entries({}), "[]");
}

}  // namespace
}  // namespace halm::files
