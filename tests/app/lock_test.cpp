#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/lock.h"
#include "app/single_instance.h"
#include "support/program.h"

namespace fs = std::filesystem;
using namespace halm;
using halm::testing::Child;
using halm::testing::read_file;
using halm::testing::TempHome;

namespace {

// Holds the lock in an independent process (util-linux flock) until destroyed.
class ExternalHolder {
 public:
  explicit ExternalHolder(const fs::path& lock, const std::map<std::string, std::string>& env,
                          const std::string& seconds = "600")
      : child_({"flock", "-n", lock.string(), "sleep", seconds}, env) {
    // Wait until the holder really has it: our own non-blocking try must fail.
    for (int i = 0; i < 500; ++i) {
      int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (!held) ::flock(fd, LOCK_UN);
        ::close(fd);
        if (held) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  Child child_;
};

}  // namespace

TEST(PidText, ReadsTheHoldersPid) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"4242", 4242u},   {"  4242 \n", 4242u}, {"+4242", 4242u},     {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-1", {}},          {"abc", {}},          {"", {}},
      {"+", {}},         {"12 34", {}},        {"\t\r\n7\r\n", 7u},
  };
  for (const auto& c : cases) EXPECT_EQ(lock::parse_pid_text(c.text), c.pid) << c.text;
}

TEST(DataDirLock, StaleLockFileIsTakenOverAndRewritten) {
  TempHome home;
  const auto dir = home.data_dir();
  fs::create_directories(dir);
  std::ofstream(dir / "instance.lock") << "999999 left over by a process that has ended\n";
  auto r = lock::take_data_dir_lock(dir);
  ASSERT_TRUE(std::holds_alternative<lock::Won>(r));
  EXPECT_EQ(read_file(dir / "instance.lock"), std::to_string(::getpid()));
  // The descriptor must not survive an exec, or a restarted program would lock itself out.
  const int fd = std::get<lock::Won>(r).fd;
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
}

TEST(DataDirLock, DescribesLostLocks) {
  auto held = lock::describe(lock::Held{4242u}, "app.halm.editor");
  EXPECT_EQ(held.exit_code, 75);
  EXPECT_EQ(held.title, "Halm is already running on this data");
  EXPECT_EQ(held.text,
            "another Halm (pid 4242) already holds the data directory \"app.halm.editor\". Quit it \u2014 or force-quit "
            "it if it is not responding \u2014 then relaunch Halm.");
  auto anon = lock::describe(lock::Held{}, "p");
  EXPECT_TRUE(anon.text.starts_with("another Halm already holds the data directory \"p\"."));
  auto failed = lock::describe(lock::Failed{"open(x): denied"}, "p");
  EXPECT_EQ(failed.exit_code, 74);
  EXPECT_EQ(failed.title, "Halm cannot lock its data directory");
  EXPECT_EQ(failed.text, "Halm will not open its stores without the lock, so it is exiting. open(x): denied");
}

// A second launch on the same profile ends at the lock, naming the holder.
TEST(DataDirLock, SecondProcessExits75NamingTheHolder) {
  struct Case {
    const char* file_text;
    const char* holder;
  } cases[] = {{" 4242\n", "another Halm (pid 4242) already holds"}, {"not a pid", "another Halm already holds"}};
  for (const auto& c : cases) {
    TempHome home;
    const auto dir = home.data_dir();
    fs::create_directories(dir);
    std::ofstream(dir / "instance.lock") << c.file_text;
    auto env = home.env();
    ExternalHolder holder(dir / "instance.lock", env);
    auto r = halm::testing::run({halm::testing::halm_binary().string()}, env);  // no DISPLAY: the dialog cannot show
    EXPECT_EQ(r.exit_code, 75) << r.err;
    EXPECT_NE(r.err.find(std::string("[halm:window] Halm is already running on this data: ") + c.holder), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\u2014 exiting 75 (#1123)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "instance.lock"), c.file_text) << "the loser must not touch the holder's file";
  }
}

// Two launches at once: one wins the lock and opens its channel a moment
// later; the other, meeting the lock, hands over to it instead of failing.
TEST(DataDirLock, ALaunchMeetingAFreshlyTakenLockHandsOverOnceItsHolderListens) {
  TempHome home;
  const auto dir = home.data_dir();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  auto env = home.env();
  ExternalHolder holder(dir / "instance.lock", env);
  Child second({halm::testing::halm_binary().string()}, env);  // no DISPLAY: only the hand-over can end it with 0
  const auto log = home.root() / "state" / "app.halm.editor" / "logs" / "halm.log";
  for (int i = 0; i < 300 && read_file(log).find("[halm:platform] ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto launches = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(single_instance::listen(dir, [launches] { ++*launches; }));
  auto r = second.wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("handed this launch to the Halm already running on this data"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Halm is already running on this data"), std::string::npos) << r.err;
  EXPECT_EQ(launches->load(), 1);
}

// A launch while the holder is on its way out (a Halm quitting) waits for it
// and then starts itself: here it goes on to the shell, which cannot be built
// without a display, instead of reporting the lock.
TEST(DataDirLock, ALaunchOutlastsAHolderThatIsGoing) {
  TempHome home;
  const auto dir = home.data_dir();
  fs::create_directories(dir);
  auto env = home.env();
  ExternalHolder holder(dir / "instance.lock", env, "1");
  auto r = halm::testing::run({halm::testing::halm_binary().string()}, env);
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("[halm:panic] error while building Halm: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Halm is already running on this data"), std::string::npos) << r.err;
}

TEST(DataDirLock, UnusableDataDirectoryExits74) {
  TempHome home;
  auto env = home.env();
  {
    // The data root is a plain file: the folder cannot be created.
    std::ofstream(home.root() / "blocker") << "x";
    auto e = env;
    e["XDG_DATA_HOME"] = (home.root() / "blocker").string();
    auto r = halm::testing::run({halm::testing::halm_binary().string()}, e);
    EXPECT_EQ(r.exit_code, 74) << r.err;
    EXPECT_NE(r.err.find("Halm cannot lock its data directory: Halm will not open its stores without the lock, so it "
                         "is exiting. create_dir_all("),
              std::string::npos)
        << r.err;
    // The system's error text carries its number, as for the other two failures.
    EXPECT_NE(r.err.find("): Not a directory (os error 20) \u2014 exiting 74 (#1123)"),
              std::string::npos)
        << r.err;
  }
  {
    // The lock file is a folder: it cannot be opened.
    fs::create_directories(home.data_dir() / "instance.lock");
    auto r = halm::testing::run({halm::testing::halm_binary().string()}, env);
    EXPECT_EQ(r.exit_code, 74) << r.err;
    EXPECT_NE(r.err.find("exiting. open("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/instance.lock): Is a directory (os error 21) \u2014 exiting 74 (#1123)"), std::string::npos)
        << r.err;
  }
}

TEST(DataDirLock, RealProcessRewritesAStaleFileWithItsPid) {
  TempHome home;
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "instance.lock") << "31337";
  auto env = home.env();
  env.erase("DISPLAY");
  Child c({halm::testing::halm_binary().string()}, env);
  const pid_t pid = c.pid();
  auto r = c.wait();
  // Without a display the shell cannot start, but the lock was won first.
  EXPECT_NE(r.exit_code, 75) << r.err;
  EXPECT_EQ(read_file(home.data_dir() / "instance.lock"), std::to_string(pid));
}

TEST(RenderSwitch, ExactlyRenderPdfIsTheRendererChild) {
  TempHome home;
  // Empty input: the renderer child reads it and refuses it as an envelope.
  auto r = halm::testing::run({halm::testing::halm_binary().string(), "--render-pdf"}, home.env());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "{\"kind\":\"envelope\",\"message\":\"the envelope on stdin is malformed: truncated before a length\"}\n");
  EXPECT_FALSE(fs::exists(home.data_dir() / "instance.lock")) << "the desktop start-up must not run";
}
