// Helpers for tests that run the real program: temporary profiles, child
// processes and a private X server.
#pragma once

#include "support/files.h"
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halm::testing {

inline std::filesystem::path halm_binary() { return std::filesystem::path(HALM_BINARY_DIR) / "bin" / "halm"; }

// A fresh HOME with its own XDG folders, removed at the end.
class TempHome {
 public:
  TempHome() : dir_("halm-home") {}
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir(const std::string& profile = "app.halm.editor") const { return root() / "data" / profile; }
  // The environment a child gets: nothing of the caller's profile leaks in.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e;
    for (const char* k : {"PATH", "LANG", "TMPDIR"})
      if (const char* v = std::getenv(k)) e[k] = v;
    e["HOME"] = root().string();
    e["XDG_DATA_HOME"] = (root() / "data").string();
    e["XDG_STATE_HOME"] = (root() / "state").string();
    e["XDG_CACHE_HOME"] = (root() / "cache").string();
    e["XDG_CONFIG_HOME"] = (root() / "config").string();
    e["XDG_RUNTIME_DIR"] = (root() / "run").string();
    e["NO_AT_BRIDGE"] = "1";  // no accessibility bus daemon left behind
    e["GTK_A11Y"] = "none";
    e["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";  // no session bus autolaunched and left running
    std::filesystem::create_directories(root() / "run");
    std::filesystem::permissions(root() / "run", std::filesystem::perms::owner_all);
    return e;
  }

 private:
  TempDir dir_;
};

struct ProcResult {
  int exit_code = -1;
  int signal = 0;
  std::string out, err;
};

// A running child with both outputs collected.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, a[0], &fa, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    reader_ = std::thread([this] { pump(); });
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }
  // Waits for the exit; a child still running after `limit` is killed (a guard
  // against hangs, not a measurement).
  ProcResult wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    ProcResult r;
    if (pid_ <= 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    ::kill(-pid_, SIGKILL);  // leftovers of the group (web processes)
    if (reader_.joinable()) reader_.join();
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = out_;
    r.err = err_;
    return r;
  }
  // True while the child has not exited (it is left unreaped for wait()).
  bool running() const {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }
  void terminate() {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGTERM);
  }

 private:
  void pump() {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  std::string out_, err_;
  std::thread reader_;
};

inline ProcResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Child c(argv, env);
  return c.wait();
}

}  // namespace halm::testing
