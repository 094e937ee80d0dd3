// A private X server for tests that need a display.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Starts Xvfb and blocks in the constructor until the server reports its display number over a
// pipe; the destructor terminates and reaps it.
extern char** environ;

namespace halm::testing {

// A private X server on a free display number.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    // Plain pipe, not O_CLOEXEC: the server must inherit the write end under the number passed to
    // -displayfd.
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a server that exits early gives end of file here
    // instead of a hang.
    std::string num;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
    ::close(fds[0]);
    // "99\n" becomes ":99"; with nothing read, display_ stays empty and ok() is false.
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace halm::testing
