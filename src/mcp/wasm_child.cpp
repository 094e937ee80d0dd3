#include "mcp/wasm_child.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/bounded_child.h"
#include "common/os_io.h"
#include "common/threads.h"

namespace halm::mcp::wasm::child {
namespace {

// The child's exit codes besides 0 (answered in full).
constexpr int kExitOutOfMemory = 70;
constexpr int kExitThrew = 71;
constexpr int kExitWrite = 72;
// The answer pipe's place in the child.
constexpr int kAnswerFd = 3;

// The size of this address space in bytes, read without allocating (from
// /proc/self/statm, whose first field counts pages); 0 when unreadable.
std::uint64_t address_space_now() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::uint64_t pages = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pages = pages * 10 + static_cast<unsigned>(buf[i] - '0');
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit r{soft, hard};
  ::setrlimit(resource, &r);
}

// Everything here up to `body` sticks to calls that are safe right after a
// fork in a process with other threads.
[[noreturn]] void become_child(int answer, const Limits& limits, const std::function<std::string()>& body) {
  ::setpgid(0, 0);  // its own group, so the deadline's kill_tree reaches it alone
  // Default handling and nothing blocked: the parent's crash handlers (the
  // host log's panic hook, a fuzzer's) must not run for the child's faults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Standard streams to /dev/null (an assertion's message is not the user's
  // to read), the answer pipe as descriptor 3, every other descriptor closed.
  if (answer < kAnswerFd) answer = ::fcntl(answer, F_DUPFD, kAnswerFd);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < kAnswerFd; ++fd)
    if (null >= 0 && null != fd) ::dup2(null, fd);
  if (answer != kAnswerFd && ::dup2(answer, kAnswerFd) < 0) ::_exit(kExitWrite);
  ::close_range(kAnswerFd + 1, ~0u, 0);

  const std::uint64_t image = address_space_now();
  if (image > 0) set_limit(RLIMIT_AS, image + limits.memory, image + limits.memory);
  const auto secs = static_cast<rlim_t>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.deadline).count()));
  set_limit(RLIMIT_CPU, secs, secs + 1);
  set_limit(RLIMIT_CORE, 0, 0);
  set_limit(RLIMIT_FSIZE, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  std::string out;
  try {
    out = body();
  } catch (const std::bad_alloc&) {
    ::_exit(kExitOutOfMemory);
  } catch (...) {
    ::_exit(kExitThrew);
  }
  std::string_view rest(out);
  while (!rest.empty()) {
    const ssize_t w = ::write(kAnswerFd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(kExitWrite);
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  // No exit handlers, no flushing of buffers copied from the parent.
  ::_exit(0);
}

std::string status_text(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? fmt::format("signal SIG{}", abbrev) : fmt::format("signal {}", sig);
  }
  return fmt::format("exit code {}", WEXITSTATUS(status));
}

}  // namespace

std::expected<std::string, Failure> run(const Limits& limits, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected(Failure{Failure::Kind::Start, os_io::os_error_text(errno)});
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(Failure{Failure::Kind::Start, os_io::os_error_text(e)});
  }
  if (pid == 0) become_child(pipe_fds[1], limits, body);
  ::close(pipe_fds[1]);
  ::setpgid(pid, pid);  // as the child does, so no kill can miss the group

  // The answer, read beside the wait; never more than the child's memory.
  std::string answer;
  bool overflow = false;
  bounded_child::StopSignal stop;
  bounded_child::PumpCount pending;
  pending.running = 1;
  std::thread reader;
  try {
    reader = spawn_named_joinable("halm-wasm-child", [&] {
      bounded_child::pump(pipe_fds[0], stop, [&](std::string_view chunk) {
        if (answer.size() + chunk.size() > limits.memory) overflow = true;
        else if (!overflow) answer.append(chunk);
      });
      pending.done();
    });
  } catch (const std::system_error& e) {  // no thread to read with: the child goes
    bounded_child::kill_tree(pid, std::chrono::nanoseconds::zero());
    ::close(pipe_fds[0]);
    return std::unexpected(Failure{Failure::Kind::Start, os_io::os_error_text(e.code())});
  }
  // The pipe ends when the child does, so the wait for its status starts
  // once the answer is in, and rarely has to poll.
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  pending.wait_until(deadline);
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto waited = bounded_child::wait_with_deadline(pid, left, std::chrono::microseconds(200), std::chrono::nanoseconds::zero());
  stop.fire();
  reader.join();
  ::close(pipe_fds[0]);

  if (!waited)
    return std::unexpected(Failure{Failure::Kind::Died, "its status is unknown: " + os_io::os_error_text(waited.error())});
  const int status = waited->status;
  // Past the deadline, or past the CPU limit (the same length) first.
  if (waited->timed_out || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU))
    return std::unexpected(Failure{Failure::Kind::TimedOut, {}});
  if (WIFEXITED(status) && WEXITSTATUS(status) == kExitOutOfMemory)
    return std::unexpected(Failure{Failure::Kind::OutOfMemory, {}});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(Failure{Failure::Kind::Died, status_text(status)});
  if (overflow) return std::unexpected(Failure{Failure::Kind::OutOfMemory, {}});
  return answer;
}

}  // namespace halm::mcp::wasm::child
