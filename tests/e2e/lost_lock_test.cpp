// A second start on a profile that is in use, in the real program under a
// private X server: its lost-lock dialog waits for the user however long that
// takes, and the process then ends with 75. The start-up watchdog guards only
// a process that holds the lock, so its bound must not end this one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <functional>
#include <thread>

#include "e2e/xkeys.h"
#include "support/program.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using halm::testing::Child;

namespace {

// The real program under Xvfb is slow to start on a busy machine.
bool eventually(const std::function<bool()>& done) {
  return halm::testing::eventually(done, std::chrono::seconds(90), std::chrono::milliseconds(50));
}

bool held_by_someone(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

}  // namespace

TEST(LostLock, DialogOutlastsTheWatchdogBoundAndTheProcessExits75) {
  halm::testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  halm::testing::TempHome home;
  auto env = home.env();
  env["DISPLAY"] = x.display();
  env["HALM_STARTUP_WATCHDOG_SECS"] = "1";
  const fs::path lock = home.data_dir() / "instance.lock";
  fs::create_directories(lock.parent_path());
  Child holder({"flock", "-n", lock.string(), "sleep", "600"}, env);
  ASSERT_TRUE(eventually([&] { return held_by_someone(lock); }));

  Child second({halm::testing::halm_binary().string()}, env);
  const fs::path log = home.root() / "state" / "app.halm.editor" / "logs" / "halm.log";
  ASSERT_TRUE(eventually([&] { return halm::testing::read_file(log).find("exiting 75 (#1123)") != std::string::npos; }))
      << halm::testing::read_file(log);
  const std::string title = "Halm is already running on this data";
  ASSERT_TRUE(eventually([&] { return halm::testing::press_in_window(x.display(), title, "Shift_L"); }))
      << "the lost-lock dialog never showed";

  // Well past the one-second bound (the watchdog looks once a second), the
  // dialog is still waiting for the user.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(second.running()) << halm::testing::read_file(log);

  // The user dismisses it: the documented exit status, and no watchdog verdict.
  ASSERT_TRUE(halm::testing::press_in_window(x.display(), title, "Escape"));
  auto r = second.wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 75) << r.err;
  EXPECT_EQ(r.err.find("main window not ready"), std::string::npos) << r.err;
  EXPECT_EQ(halm::testing::read_file(log).find("main window not ready"), std::string::npos);
}
