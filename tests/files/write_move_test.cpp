// Writing files and moving them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/local_fs.h"
#include "files/support.h"

namespace halm::files {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::uri;
using testing::write_file;

// Writes and moves files through file URIs and checks the effect on disk, with one granted folder
// and one folder beside it that is out of scope. Both operations take the same roots, and a
// refusal must leave sources, targets and link destinations as they were. The tests therefore look
// at the files after a failed call as well as at its message.
class WriteTree : public ::testing::Test {
 protected:
  void SetUp() override {
    a = t / "a";
    out = t / "out";
    fs::create_directories(a);
    fs::create_directories(out);
    // Grants the first folder and not the second, so a path or link into out must be refused.
    roots = {a.string()};
  }
  TempDir t;
  fs::path a, out;
  std::vector<std::string> roots;
  FsEnv env;
};

TEST_F(WriteTree, EncodingsAndStrictBase64) {
  struct Case {
    std::optional<std::string> enc;
    std::string content;
    std::string want;  // file content, or the error prefix when err
    bool err = false;
  };
  // The encoding name is matched exactly: "base64" decodes, while "BASE64", "hex" and no encoding
  // at all store the text as given. "/w==" shows that decoded content need not be valid UTF-8. In
  // "aGl=" the last symbol is 37, binary 100101, whose two low bits lie beyond the second byte and
  // must be zero; "k" is 36 and passes.
  const Case cases[] = {
      {"base64", "aGk=", "hi"},
      {"base64", "", ""},
      {"base64", "/w==", "\xFF"},
      {"BASE64", "aGk=", "aGk="},
      {"utf-8", "aGk=", "aGk="},
      {"hex", "aGk=", "aGk="},
      {std::nullopt, "plain ü", "plain ü"},
      {"base64", "aGk", "base64 decode: ", true},      // padding missing
      {"base64", "aG\nk=", "base64 decode: ", true},   // line break
      {"base64", "-_8=", "base64 decode: ", true},     // URL-safe symbols
      {"base64", "aGl=", "base64 decode: ", true},     // data bits in the padding
      {"base64", "a Gk=", "base64 decode: ", true},    // blank
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path target = a / ("f" + std::to_string(i++));
    // The old content shows in the failing rows that decoding comes before the file is touched.
    write_file(target, "old");
    auto r = local_fs_write_file(uri(target), roots, c.content, c.enc, env);
    if (c.err) {
      ASSERT_FALSE(r) << c.content;
      EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
      EXPECT_EQ(read_file(target), "old");
    } else {
      ASSERT_TRUE(r) << c.content << ": " << r.error();
      EXPECT_EQ(read_file(target), c.want);
    }
  }
}

TEST_F(WriteTree, FoldersAndLinks) {
  // A missing parent folder is an error and is not created.
  auto missing = local_fs_write_file(uri(a / "nodir" / "x"), roots, "x", std::nullopt, env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("canonicalize parent " + (a / "nodir").string() + ": "));
  EXPECT_FALSE(fs::exists(a / "nodir"));

  write_file(a / "file", "f");
  // Here the parent exists but is a file, so the failure comes from a different step and carries a
  // different prefix.
  auto under_file = local_fs_write_file(uri(a / "file" / "x"), roots, "x", std::nullopt, env);
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("create_dir_all " + (a / "file").string() + ": ")) << under_file.error();

  // Through a link to a file in scope: the file changes, the link stays.
  write_file(a / "real.txt", "old");
  fs::create_symlink(a / "real.txt", a / "link.txt");
  ASSERT_TRUE(local_fs_write_file(uri(a / "link.txt"), roots, "new", std::nullopt, env));
  EXPECT_TRUE(fs::is_symlink(a / "link.txt"));
  EXPECT_EQ(read_file(a / "real.txt"), "new");

  // A link that leads out of scope is refused before anything is written.
  write_file(out / "victim.txt", "keep");
  fs::create_symlink(out / "victim.txt", a / "escape.txt");
  auto esc = local_fs_write_file(uri(a / "escape.txt"), roots, "x", std::nullopt, env);
  ASSERT_FALSE(esc);
  EXPECT_NE(esc.error().find("not in any granted scope"), std::string::npos);
  EXPECT_EQ(read_file(out / "victim.txt"), "keep");

  // A dangling link in scope is replaced by the file, never followed out.
  fs::create_symlink(out / "created_outside.txt", a / "dangling");
  ASSERT_TRUE(local_fs_write_file(uri(a / "dangling"), roots, "x", std::nullopt, env));
  // The link's target did not exist, so writing through the link would have created it outside the
  // scope.
  EXPECT_FALSE(fs::exists(out / "created_outside.txt"));
  EXPECT_FALSE(fs::is_symlink(a / "dangling"));
}

TEST_F(WriteTree, ReplacingKeepsTheModeBits) {
  write_file(a / "script.sh", "old");
  // An unusual mode, which a newly created file would not get by default, so a match means that it
  // was carried over.
  ASSERT_EQ(::chmod((a / "script.sh").c_str(), 0741), 0);
  ASSERT_TRUE(local_fs_write_file(uri(a / "script.sh"), roots, "new", std::nullopt, env));
  struct stat st {};
  ASSERT_EQ(::stat((a / "script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0741u);
  EXPECT_EQ(read_file(a / "script.sh"), "new");

  // A read-only file gets its new content and stays read-only.
  write_file(a / "ro.txt", "old");
  ASSERT_EQ(::chmod((a / "ro.txt").c_str(), 0444), 0);
  // An ordinary user cannot open a file of mode 0444 for writing, so writing in place would fail
  // here.
  ASSERT_TRUE(local_fs_write_file(uri(a / "ro.txt"), roots, "new", std::nullopt, env));
  ASSERT_EQ(::stat((a / "ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(read_file(a / "ro.txt"), "new");
}

TEST_F(WriteTree, MoveNeverReplaces) {
  write_file(a / "src.txt", "s");
  write_file(a / "taken.txt", "t");
  fs::create_directories(a / "taken_dir");
  // A check that follows links would take this name for free, as its target does not exist. The
  // link itself has to count as taken.
  fs::create_symlink(t / "nowhere", a / "dangling");
  // A plain rename would silently replace the file and the link, so the move must refuse these
  // names itself.
  for (const char* dst : {"taken.txt", "taken_dir", "dangling"}) {
    auto r = local_fs_move(uri(a / "src.txt"), uri(a / dst), roots, env);
    ASSERT_FALSE(r) << dst;
    EXPECT_EQ(r.error(), "destination already exists: " + (a / dst).string());
  }
  EXPECT_EQ(read_file(a / "taken.txt"), "t");
  EXPECT_EQ(read_file(a / "src.txt"), "s");
  EXPECT_FALSE(fs::exists(t / "nowhere"));

  auto into_missing = local_fs_move(uri(a / "src.txt"), uri(a / "nodir" / "x"), roots, env);
  ASSERT_FALSE(into_missing);
  EXPECT_TRUE(into_missing.error().starts_with("canonicalize parent "));

  auto no_src = local_fs_move(uri(a / "ghost"), uri(a / "ghost2"), roots, env);
  ASSERT_FALSE(no_src);
  // A missing source is reported by the rename step, with both paths in the message.
  EXPECT_EQ(no_src.error(),
            "rename " + (a / "ghost").string() + " → " + (a / "ghost2").string() + ": No such file or directory");

  // The source is in scope here. The destination has to be as well, or a move could carry files
  // out.
  auto outside = local_fs_move(uri(a / "src.txt"), uri(out / "x"), roots, env);
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("not in any granted scope"), std::string::npos);

  write_file(a / "folder" / "inner.txt", "i");
  ASSERT_TRUE(local_fs_move(uri(a / "folder"), uri(a / "renamed"), roots, env));
  EXPECT_EQ(read_file(a / "renamed" / "inner.txt"), "i");
  EXPECT_FALSE(fs::exists(a / "folder"));
}

}  // namespace
}  // namespace halm::files
