/*
 * Checks on a real file system that a write replaces its target whole or leaves it as it was. Each
 * test gets a new data directory, found through environment variables, and a log file of its own,
 * so both the names left in a folder and the logged lines can be compared exactly. Targets inside
 * the data directory get a sweep of old temporaries, while those outside get logged phases
 * instead. A hook that runs just before the rename lets tests record the temporary's name, swap
 * the parent folder or kill the writer.
 */
#include "app/atomic_write.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "app_test_util.h"
#include "common/text.h"

namespace halm {
namespace {

using halm::testing::PinnedLog;
using halm::testing::ScopedEnv;
using halm::testing::read_file;
using halm::testing::TempDir;
namespace fs = std::filesystem;

// A data directory of its own for each test: $XDG_DATA_HOME/<profile>.
class AtomicWriteTest : public ::testing::Test {
 protected:
  // Must stay first: the members below build their values from this path. Destruction runs in
  // reverse, so the environment is restored before the folder goes.
  TempDir tmp_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_.path() / "share").string()};
  ScopedEnv profile_{"HALM_APP_DIR", "unit"};
  // Has to equal the two variables above put together, or writes here would count as external.
  fs::path data_ = tmp_.path() / "share" / "unit";
  fs::path outside_ = tmp_.path() / "elsewhere";
  // The log lives in a temporary folder of its own, so it never shows up among the names in data_.
  PinnedLog log_;

  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(outside_);
  }
  // The hook outlives a single test, and several tests install lambdas that refer to their own
  // local variables. Leaving one in place would let a later write use variables that no longer
  // exist.
  void TearDown() override { atomic_write_testing::set_before_rename_hook({}); }

  // Creates or overwrites the file, then moves its modification time back by the given age. The
  // write has to come first because it sets that time to now. A negative age gives a time in the
  // future.
  static void set_age(const fs::path& p, std::chrono::seconds age) {
    std::ofstream(p) << "stale";
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[1].tv_sec -= age.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // Keeps only the permission bits. The struct starts zeroed, so a path that cannot be read gives
  // 0, which matches none of the expected modes.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // The names in a folder other than `except`.
  static std::vector<std::string> names(const fs::path& dir) {
    // Lists every entry, hidden ones included, so leftover temporaries are seen. Directory order
    // is unspecified, hence the sort, which also puts names with a leading dot before those
    // starting with a letter.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The last write is empty, over longer content, so any old bytes left behind would show in the
// file size.
TEST_F(AtomicWriteTest, ReplacesContentAndLeavesNoTemporary) {
  auto target = data_ / "notes.md";
  ASSERT_TRUE(atomic_write(target, "first"));
  ASSERT_TRUE(atomic_write(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  ASSERT_TRUE(atomic_write(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names(data_), std::vector<std::string>{"notes.md"});
  // Inside the data directory nothing about the write itself is logged.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(AtomicWriteTest, SecretFilesArePrivate) {
  // With the mask cleared, the process no longer hides any permission bits: 0600 can only come
  // from the secret option, and an ordinary file shows its full 0666.
  auto old_mask = ::umask(0);
  ASSERT_TRUE(atomic_write(data_ / "token", "s3cr3t", {.secret = true}));
  ASSERT_TRUE(atomic_write(data_ / "plain", "x"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(data_ / "token"), 0600u);
  EXPECT_EQ(mode_of(data_ / "plain"), 0666u);
}

// Only the first file may go. The ages of 61 and 59 seconds enclose the limit, and a time in the
// future does not count as old. The last two are old enough but have the wrong ending or belong to
// another target.
TEST_F(AtomicWriteTest, SweepsOnlyOldTemporariesOfTheSameTarget) {
  set_age(data_ / ".notes.md.100.3.5.tmp", std::chrono::seconds(61));
  set_age(data_ / ".notes.md.100.4.5.tmp", std::chrono::seconds(59));
  set_age(data_ / ".notes.md.100.5.5.tmp", std::chrono::seconds(-3600));  // in the future
  set_age(data_ / ".notes.md.tmp.bak", std::chrono::seconds(600));
  set_age(data_ / ".other.md.1.2.3.tmp", std::chrono::seconds(600));
  ASSERT_TRUE(atomic_write(data_ / "notes.md", "x"));
  EXPECT_EQ(names(data_), (std::vector<std::string>{".notes.md.100.4.5.tmp", ".notes.md.100.5.5.tmp", ".notes.md.tmp.bak",
                                                    ".other.md.1.2.3.tmp", "notes.md"}));
  auto text = log_.text();
  EXPECT_NE(text.find(" [halm:save] stale-tmp SWEPT name=.notes.md.100.3.5.tmp age_s=61\n"), std::string::npos) << text;
  // A single line break means a single logged line, so the four files that were kept leave no
  // trace in the log.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(AtomicWriteTest, SweepFailureIsLoggedAndTheWriteGoesOn) {
  auto stuck = data_ / ".notes.md.1.1.1.tmp";
  // A folder with a sweepable name makes the removal fail without any change of permissions, which
  // would not stop a test running as root.
  fs::create_directory(stuck);  // unlink() refuses a directory
  fs::create_directory(stuck / "inner");
  // The time is set after the inner folder is made, because adding an entry updates the parent's
  // modification time and would make it look new.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[1] = times[0];
  times[1].tv_sec -= 120;
  ::utimensat(AT_FDCWD, stuck.c_str(), times, 0);
  ASSERT_TRUE(atomic_write(data_ / "notes.md", "x"));
  EXPECT_EQ(read_file(data_ / "notes.md"), "x");
  auto text = log_.text();
  EXPECT_NE(text.find("[halm:save] stale-tmp SWEEP FAILED name=.notes.md.1.1.1.tmp age_s=120 err="), std::string::npos)
      << text;
}

TEST_F(AtomicWriteTest, ExternalWriteLogsAndDoesNotSweep) {
  set_age(outside_ / ".a.txt.1.1.1.tmp", std::chrono::seconds(600));
  ASSERT_TRUE(atomic_write(outside_ / "a.txt", "12345"));
  // The log names the parent folder by this id instead of its path; only the file's own name
  // appears in plain text.
  auto id = hostlog::path_id(outside_);
  auto text = log_.text();
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Drops whatever stands before the [halm: tag, so the lines can be compared without the varying
  // prefix.
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(" [halm:") + 1));
  // The order is part of the check: the temporary is synced before the rename, so a renamed file
  // never stands for content that was not yet on disk.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[halm:save] atomic-write EXTERNAL parent id=" + id +
                           " name=a.txt bytes=5 — stale-tmp sweep + dir-fsyncs SKIPPED (#921)",
                       "[halm:save] atomic-write phase=tmp-synced id=" + id + " name=a.txt",
                       "[halm:save] atomic-write phase=dir-fsync-pre id=" + id + " name=a.txt",
                       "[halm:save] atomic-write phase=renamed id=" + id + " name=a.txt",
                       "[halm:save] atomic-write phase=dir-fsync-post id=" + id + " name=a.txt",
                   }));
  // At 600 seconds this temporary would have been swept inside the data directory. Outside it
  // stays.
  EXPECT_TRUE(fs::exists(outside_ / ".a.txt.1.1.1.tmp"));
}

TEST_F(AtomicWriteTest, NoDataDirectoryMeansEverythingIsExternal) {
  // Both variables have to go, since HOME is the other source for the data directory. The two
  // guards put them back when the test ends.
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  ASSERT_TRUE(atomic_write(data_ / "x.json", "{}"));
  EXPECT_NE(log_.text().find("atomic-write EXTERNAL"), std::string::npos);
}

// The root and the target spell the same folder differently, so comparing the paths as text would
// call this write external. The empty log shows that it was not.
TEST_F(AtomicWriteTest, DataDirectoryReachedThroughALinkCountsAsInside) {
  auto link = tmp_.path() / "link";
  fs::create_directory_symlink(tmp_.path() / "share", link);
  ScopedEnv xdg("XDG_DATA_HOME", link.string());
  ASSERT_TRUE(atomic_write(data_ / "x.json", "{}"));  // real path, root given through the link
  EXPECT_EQ(log_.text(), "");
}

TEST_F(AtomicWriteTest, TemporaryNamesAreShortAndNameFallsBackToSecret) {
  std::vector<fs::path> seen;
  // By the time a write returns, its temporary has been renamed, so the hook is the only place to
  // see the name.
  atomic_write_testing::set_before_rename_hook([&](const fs::path& t) { seen.push_back(t); });
  ASSERT_TRUE(atomic_write(data_ / "MEMORY.md", "a"));
  ASSERT_TRUE(atomic_write(data_ / "MEMORY.md", "b"));
  // The byte FF is not valid UTF-8, so the temporary falls back to the word secret, while the
  // target keeps its exact bytes.
  ASSERT_TRUE(atomic_write(data_ / "bad\xFFname", "c"));
  ASSERT_EQ(seen.size(), 3u);
  // "." + name + "." + 8 hexadecimal digits + ".tmp": a fresh name each time.
  const std::regex form(R"(\.(MEMORY\.md|secret)\.[0-9a-f]{8}\.tmp)");
  for (const auto& t : seen) {
    // The temporary sits next to its target because a rename is atomic only within one file
    // system.
    EXPECT_EQ(t.parent_path(), data_);
    EXPECT_TRUE(std::regex_match(t.filename().string(), form)) << t;
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_TRUE(seen[2].filename().string().starts_with(".secret.")) << seen[2];
  EXPECT_EQ(read_file(data_ / "bad\xFFname"), "c");
}

// A temporary name once added ~35 bytes to the target's, so names near the
// 255-byte limit could not be written at all.
TEST_F(AtomicWriteTest, NamesAtTheFileSystemLimitAreWritten) {
  std::vector<fs::path> seen;
  atomic_write_testing::set_before_rename_hook([&](const fs::path& t) { seen.push_back(t); });
  const std::string two_byte = "\xC3\xA9";  // é
  // The names are 254, 255 and 1 + 127 × 2 = 255 bytes long. None leaves room for the 14 bytes
  // that a temporary name adds, so the kept part has to be cut.
  const std::vector<std::string> long_names = {std::string(254, 'n'), std::string(255, 'm'),
                                          std::string(1, 'a') + [&] {
                                            std::string s;
                                            for (int i = 0; i < 127; ++i) s += two_byte;
                                            return s;
                                          }()};
  for (const auto& name : long_names) {
    ASSERT_GE(name.size(), 254u);
    auto r = atomic_write(data_ / name, "near the limit");
    ASSERT_TRUE(r) << name.size() << ": " << r.error().message();
    EXPECT_EQ(read_file(data_ / name), "near the limit");
  }
  ASSERT_EQ(seen.size(), long_names.size());
  for (const auto& t : seen) {
    const auto n = t.filename().string();
    EXPECT_LE(n.size(), 255u) << n;
    EXPECT_TRUE(n.ends_with(".tmp")) << n;
  }
  // The cut never splits a character: the kept part of the third name is still UTF-8.
  const auto third = seen[2].filename().string();
  // Removes the leading dot and the last 13 bytes, which are a dot, 8 digits and .tmp, to get back
  // the kept part of the name.
  const auto kept = third.substr(1, third.size() - 14);
  EXPECT_TRUE(text::validate_utf8(kept)) << kept.size();
  EXPECT_TRUE(kept.starts_with("a" + two_byte)) << kept.size();
  EXPECT_EQ(names(data_).size(), long_names.size());
}

// The parent is held once: a folder swapped for a link just before the rename
// neither sends the file through the link nor loses it.
TEST_F(AtomicWriteTest, WriteLandsInTheHeldFolderEvenWhenItsPathIsSwapped) {
  const auto dir = outside_ / "docs";
  const auto moved = outside_ / "docs.moved";
  const auto elsewhere = tmp_.path() / "elsewhere-target";
  fs::create_directories(dir);
  fs::create_directories(elsewhere);
  // After this step the old path leads to another folder. A rename by path would look there for
  // the temporary and not find it; a rename through the held folder ends up in docs.moved.
  atomic_write_testing::set_before_rename_hook([&](const fs::path&) {
    fs::rename(dir, moved);
    fs::create_directory_symlink(elsewhere, dir);
  });
  auto r = atomic_write(dir / "a.txt", "held");
  atomic_write_testing::set_before_rename_hook({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(moved / "a.txt"), "held");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(AtomicWriteTest, GivenModeIsExactAndSecretOverwritesArePrivate) {
  std::ofstream(data_ / "token") << "old";
  fs::permissions(data_ / "token", fs::perms(0644));
  // This mask would turn 0640 into 0600, so seeing 0640 afterwards proves that the given mode is
  // set regardless of it. The token file began as 0644, and its old mode must not carry over to a
  // secret write.
  auto old_mask = ::umask(077);
  ASSERT_TRUE(atomic_write(data_ / "shared", "x", {.mode = 0640}));
  ::umask(old_mask);
  ASSERT_TRUE(atomic_write(data_ / "token", "new", {.secret = true}));
  EXPECT_EQ(mode_of(data_ / "shared"), 0640u);
  EXPECT_EQ(mode_of(data_ / "token"), 0600u);
}

TEST_F(AtomicWriteTest, FailuresLeaveTargetAndNoTemporary) {
  // The root has no parent folder to hold the temporary, so it is refused with a message of its
  // own and invalid_argument. An empty path fails too.
  auto err = atomic_write("/", "x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "secret file has no parent dir");
  EXPECT_EQ(err.error(), std::errc::invalid_argument);
  EXPECT_FALSE(atomic_write("", "x"));

  // Missing parent: never created.
  err = atomic_write(data_ / "nope" / "x", "x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(data_ / "nope"));

  // Renaming onto a directory fails; the directory and its content stay.
  fs::create_directories(data_ / "dir" / "keep");
  // Here the failure comes late, at the rename, after the temporary was written. The listing below
  // shows that the temporary was removed again.
  err = atomic_write(data_ / "dir", "x");
  ASSERT_FALSE(err);
  EXPECT_TRUE(fs::is_directory(data_ / "dir" / "keep"));
  EXPECT_EQ(names(data_), std::vector<std::string>{"dir"});
}

// The child dies when the temporary is complete but not yet renamed, the point where a crash
// leaves the most behind. The hook is set only in the child's copy of the process, so the parent's
// later writes run normally.
TEST_F(AtomicWriteTest, WriterKilledBeforeRenameLeavesTargetIntact) {
  auto target = data_ / "conversation.json";
  ASSERT_TRUE(atomic_write(target, "old"));
  pid_t pid = ::fork();
  if (pid == 0) {
    atomic_write_testing::set_before_rename_hook([](const fs::path&) { ::raise(SIGKILL); });
    (void)atomic_write(target, "new content that never lands");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If the hook had not run, the child would have ended with _exit(0), and this check would fail.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(read_file(target), "old");
  auto left = names(data_);
  ASSERT_EQ(left.size(), 2u);
  // The leading dot sorts the temporary ahead of conversation.json, so it is the first name.
  auto leftover = data_ / left[0];
  EXPECT_TRUE(left[0].starts_with(".conversation.json.")) << left[0];
  EXPECT_EQ(read_file(leftover), "new content that never lands");

  // A later write of the same target sweeps it once it is old enough.
  ASSERT_TRUE(atomic_write(target, "newer"));
  // The leftover is only moments old, and an age below the limit protects it from the sweep.
  EXPECT_TRUE(fs::exists(leftover));
  // This also replaces the file's content, which is why the content was checked earlier.
  set_age(leftover, std::chrono::seconds(61));
  ASSERT_TRUE(atomic_write(target, "newest"));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(target), "newest");
}

}  // namespace
}  // namespace halm
