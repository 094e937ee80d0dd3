// Files the user picked in a native dialog: the one file is granted for
// reading and writing wherever it lies (the home folder too, which never
// counts as a root), and nothing beside it is.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/picked_files.h"
#include "common/wire.h"
#include "files/local_fs.h"
#include "files/private_home.h"
#include "files/support.h"
#include "support/command_harness.h"

namespace halm::files {
namespace {

using testing::PrivateHome;
using testing::read_file;
using testing::uri;
using testing::write_file;

class PickedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    picked_files::forget_all();
    home_ = PrivateHome::get().home();
    env_ = FsEnv{home_};
    roots_ = {home_.string()};
  }
  void TearDown() override { picked_files::forget_all(); }
  fs::path home_;
  FsEnv env_;
  std::vector<std::string> roots_;
};

std::string refused(const fs::path& p, std::size_t roots) {
  return "path " + p.string() + " not in any granted scope (" + std::to_string(roots) + " roots)";
}

TEST_F(PickedFiles, OnlyThePickedFileIsWrittenAndRead) {
  const fs::path picked = home_ / "export-only.zip";
  fs::create_directories(home_ / "sub");
  const fs::path outside = fs::temp_directory_path() / ("halm-picked-target-" + std::to_string(::getpid()));
  write_file(outside, "not yours");
  fs::remove(home_ / "link.zip");
  fs::create_symlink(outside, home_ / "link.zip");
  picked_files::grant(picked);
  picked_files::grant(home_ / "link.zip");
  picked_files::grant("relative/export.zip");

  struct Case {
    const char* what;
    fs::path path;
    std::string error;  // empty: written and read back
  };
  const Case cases[] = {
      {"the picked file", picked, ""},
      {"the same file named through a step back", home_ / "sub" / ".." / "export-only.zip", ""},
      {"a sibling of the picked file", home_ / "export-other.zip", refused(home_ / "export-other.zip", 1)},
      {"the picked name in another folder", home_ / "sub" / "export-only.zip", refused(home_ / "sub" / "export-only.zip", 1)},
      {"a picked name that links elsewhere", home_ / "link.zip", refused(outside, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = local_fs_write_file(uri(c.path), roots_, "archive bytes", std::nullopt, env_);
    auto r = local_fs_read_file(uri(c.path), roots_, std::nullopt, env_);
    if (c.error.empty()) {
      ASSERT_TRUE(w) << w.error();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "archive bytes");
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), c.error);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_FALSE(picked_files::granted(fs::current_path() / "relative" / "export.zip")) << "a relative pick grants nothing";
  EXPECT_EQ(read_file(outside), "not yours");
  EXPECT_FALSE(fs::exists(home_ / "export-other.zip"));
  fs::remove(outside);
}

// A pick lets the page read and write the file, not take it away or list
// around it.
TEST_F(PickedFiles, MovingTrashingAndListingStayRefused) {
  const fs::path picked = home_ / "picked-kept.txt";
  write_file(picked, "kept");
  picked_files::grant(picked);
  auto moved = local_fs_move(uri(picked), uri(home_ / "moved.txt"), roots_, env_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), refused(picked, 1));
  auto trashed = local_fs_trash(uri(picked), roots_, env_);
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error(), refused(picked, 1));
  auto listed = local_fs_list_dir(uri(home_), roots_, false, 100, env_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(read_file(picked), "kept");
}

// The export's own call: the page names the dialog's folder (here the home
// folder) as its root, and the write goes through once the file was picked.
TEST_F(PickedFiles, TheWriteCommandWritesAPickedFileInTheHomeFolder) {
  const fs::path target = home_ / "workspace-export.halm.zip";
  fs::remove(target);
  const std::string args = "{\"uri\":" + wire::json_string(uri(target)) +
                           ",\"scopeRoots\":[" + wire::json_string(home_.string()) +
                           "],\"content\":\"YWJj\",\"encoding\":\"base64\"}";
  auto before = halm::testing::call_command("local_fs_write_file", args);
  ASSERT_FALSE(before.ok);
  EXPECT_EQ(before.text, refused(target, 1));
  EXPECT_FALSE(fs::exists(target));

  picked_files::grant(target);
  auto after = halm::testing::call_command("local_fs_write_file", args);
  ASSERT_TRUE(after.ok) << after.text;
  EXPECT_EQ(read_file(target), "abc");
}

}  // namespace
}  // namespace halm::files
