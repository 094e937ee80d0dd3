// Runs a command-line tool (ImageMagick, dwebp, sqlite3, ...) as an independent
// peer: argv only, no shell, standard output captured, standard error dropped
// unless asked for.
//
//   auto r = halm::testing::run_tool({"identify", "-format", "%w %h", path});
//   EXPECT_EQ(r.status, 0);  EXPECT_EQ(r.out, "100 50");
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace halm::testing {

struct ToolResult {
  int status = -1;  // exit status; -1 when it could not be started or was killed
  std::string out;
};

inline ToolResult run_tool(const std::vector<std::string>& argv, bool merge_stderr = false) {
  ToolResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The system's Python, which has the Debian packages the tests use (numpy,
// onnx, regex); a python3 earlier on PATH may be another installation.
inline std::string system_python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// ImageMagick's convert: the packaged program itself when it is there.
inline std::string imagemagick_convert() {
  return ::access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
}

}  // namespace halm::testing
