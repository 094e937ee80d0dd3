/*
 * Starts a child by argv in its own process group, moves its standard streams through pipes, and
 * ends the group when the deadline passes. run turns the failures of run_child into text;
 * run_child builds on start_child, gives each pipe its own thread and polls the child from the
 * calling thread. The threads share one StopSignal, and the two output readers count themselves
 * out through a PumpCount. The order at the end matters: the child is waited for, the readers get
 * what is left of the time, the stop fires, the threads are joined, and only then are the output
 * pipes closed.
 */
#include "app/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/os_io.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/try.h"

extern char** environ;

namespace halm::bounded_child {
namespace {

using Clock = std::chrono::steady_clock;

// Leaves -1 behind, so closing the same variable twice is harmless; the close_all lambdas below
// depend on that.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes the child's input and closes the pipe (it owns `fd`). A child that stops reading
// (EPIPE) or a stop ends it early.
void feed(int fd, std::string_view bytes, const StopSignal& stop) {
  // A reader that went away must fail the write, not kill the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!bytes.empty()) {
    // The poll has no time limit: a child that stays alive without reading holds this thread until
    // the stop fires.
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop.fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) break;
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // A pipe may take only part of the bytes: with 100 left and 60 written, the next round offers
    // the last 40.
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  ::close(fd);  // end of input for the child
  // Swallow the SIGPIPE a failed write left pending on this thread.
  timespec zero{};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

RunError run_error(RunError::Step step, int err) { return RunError{step, err}; }

}  // namespace

StopSignal::StopSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
StopSignal::~StopSignal() { ::close(fd); }
void StopSignal::fire() const {
  // An eventfd takes an 8-byte counter. feed and pump only poll it and do not read it back, so one
  // fire stays visible to every thread, even one that starts polling later.
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(fd, &one, sizeof one);
}

void pump(int fd, const StopSignal& stop, const std::function<void(std::string_view)>& sink, std::size_t after_stop) {
  char buf[65536];
  bool stopping = false;
  std::size_t taken_after_stop = 0;
  for (;;) {
    if (!stopping) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop wins even while the pipe keeps delivering: a writer that never
      // pauses must not keep the reader from seeing it.
      if (p[1].revents & POLLIN) {
        stopping = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    // Before a stop the buffer size is the limit; afterwards it is what remains of the allowance.
    // With the default 262144 and 200000 bytes already taken, the next read asks for at most
    // 62144, and at zero the loop ends.
    const std::size_t room = stopping ? after_stop - taken_after_stop : sizeof buf;
    if (room == 0) break;
    ssize_t n = ::read(fd, buf, std::min(room, sizeof buf));
    if (n > 0) {
      sink(std::string_view(buf, static_cast<std::size_t>(n)));
      if (stopping) taken_after_stop += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of pipe, error, or nothing left after a stop
  }
}

// The '=' belongs to the compared prefix: setting HOME drops "HOME=/x" but keeps "HOMEPAGE=y".
std::vector<std::string> env_with(std::string_view name, std::string_view value) {
  std::string prefix(name);
  prefix += '=';
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  env.push_back(prefix + std::string(value));
  return env;
}

void PumpCount::done() {
  std::lock_guard g(m);
  --running;
  cv.notify_all();
}

// False means that t passed with a reader still running. Readers that have already finished give
// true even when t lies in the past, because the predicate is checked before the result is given.
bool PumpCount::wait_until(std::chrono::steady_clock::time_point t) {
  std::unique_lock g(m);
  return cv.wait_until(g, t, [&] { return running == 0; });
}

void kill_tree(pid_t child, std::chrono::nanoseconds grace) {
  ::kill(-child, SIGKILL);
  // A zero grace goes straight to the second kill; otherwise the pause ends early once the child
  // has exited.
  if (grace > std::chrono::nanoseconds::zero()) {
    auto until = Clock::now() + grace;
    while (Clock::now() < until) {
      // WNOWAIT leaves the child unreaped, so its group id cannot be reused
      // before the second kill below.
      siginfo_t info{};
      // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid
      // tells the cases apart, as it becomes the child's pid only after an exit.
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Again, for anything the group started in the meantime.
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// The exit is checked before the clock, so a child that ended during the last sleep counts as
// finished even if the timeout has passed meanwhile. A time-out can be noticed about one poll
// interval late.
std::expected<WaitOutcome, std::error_code> wait_with_deadline(pid_t child, std::chrono::nanoseconds timeout,
                                                               std::chrono::nanoseconds poll,
                                                               std::chrono::nanoseconds grace) {
  auto start = Clock::now();
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      kill_tree(child, std::chrono::nanoseconds::zero());
      return std::unexpected(ec);
    }
    if (r == child) return WaitOutcome{false, status};
    if (Clock::now() - start < timeout) {
      std::this_thread::sleep_for(poll);
      continue;
    }
    kill_tree(child, grace);
    // The 0 is no exit status: kill_tree has already reaped the child and dropped the real one.
    return WaitOutcome{true, 0};
  }
}

std::string RunError::os_text() const { return os_io::os_error_text(err); }

std::expected<Outcome, std::string> run(const Spec& spec) {
  auto r = run_child(spec);
  if (r) return std::move(*r);
  const auto& e = r.error();
  switch (e.step) {
    case RunError::Step::Pipes:
      return std::unexpected("could not create pipes: " + errno_text(e.err));
    case RunError::Step::Wait:
      return std::unexpected("waiting for " + spec.program.string() + " failed: " + errno_text(e.err));
    case RunError::Step::Start:
      break;
  }
  // start_child reports a relative path as plain EINVAL, so the path is tested again here to give
  // a clearer text.
  if (!spec.program.is_absolute())
    return std::unexpected(fmt::format("could not start {}: the program path is not absolute", spec.program.string()));
  return std::unexpected(fmt::format("could not start {}: {}", spec.program.string(), errno_text(e.err)));
}

// On success the caller owns the pid, which it must reap, and the returned pipe ends. On failure
// the pipe ends opened here are closed and there is no child.
std::expected<Started, RunError> start_child(const Spec& spec, Stdin stdin_mode) {
  // Never looked up through PATH or a shell.
  if (!spec.program.is_absolute()) return std::unexpected(run_error(RunError::Step::Start, EINVAL));

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  const bool piped_in = stdin_mode == Stdin::Pipe;
  // The chain stops at the first failure, and ends not yet opened are still -1, which close_all
  // skips.
  if ((piped_in ? ::pipe2(in, O_CLOEXEC) : 0) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may overwrite errno.
    int e = errno;
    close_all();
    return std::unexpected(run_error(RunError::Step::Pipes, e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (piped_in) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives the child copies without the close-on-exec flag, so they survive the exec while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Whatever this process holds open (a lock file, sockets, stores) stays here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child's own pid its group id, which is why the kills elsewhere can address the
  // group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals would otherwise pass through the exec, and the child could start
  // deaf to some of them.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_store;
  argv_store.push_back(spec.program.string());
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete; a later push_back could move the strings
  // and leave them dangling. env_store is filled before envp for the same reason.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (spec.env) {
    env_store = *spec.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawn returns its error number directly, so rc is used and not errno.
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: while this process held a write end of an output pipe,
  // its reader would not see the end of that pipe.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(run_error(RunError::Step::Start, rc));
  }
  return Started{pid, std::exchange(in[1], -1), std::exchange(out[0], -1), std::exchange(err[0], -1)};
}

std::expected<Outcome, RunError> run_child(const Spec& spec) {
  auto started = HALM_TRY(start_child(spec, Stdin::Pipe));
  const pid_t pid = started.pid;
  auto deadline = Clock::now() + spec.timeout;
  int in[2] = {-1, started.in}, out[2] = {started.out, -1}, err[2] = {started.err, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };

  Outcome result;
  StopSignal stop;
  PumpCount pending;
  // Set before the threads start, so a reader that finishes at once cannot bring the count below
  // zero.
  pending.running = 2;
  // Each reader appends to its own string, so no lock is needed as long as the strings are read
  // only after the joins.
  auto collector = [&](int fd, std::string& into) {
    return [&, fd] {
      pump(fd, stop, [&into](std::string_view chunk) { into.append(chunk); });
      pending.done();
    };
  };
  std::thread out_thread = spawn_named_joinable("halm-child-out", collector(out[0], result.out));
  std::thread err_thread = spawn_named_joinable("halm-child-err", collector(err[0], result.err));
  // feed takes over this descriptor and closes it; the exchange leaves -1, so close_all does not
  // close it again.
  std::thread in_thread = spawn_named_joinable(
      "halm-child-in", [&, fd = std::exchange(in[1], -1)] { feed(fd, spec.stdin_bytes, stop); });

  auto waited = wait_with_deadline(pid, spec.timeout, spec.poll, std::chrono::nanoseconds::zero());
  // The readers get the rest of the same deadline: with a 60 s timeout and a child that exits
  // after 2 s, up to about 58 s.
  if (waited && !waited->timed_out && !pending.wait_until(deadline)) {
    // The child is gone but something it left in its group still holds the
    // pipes open: the deadline covers it too.
    ::kill(-pid, SIGKILL);
  }
  // Needed on every path: feed may still be waiting on a full pipe, or a reader on one held open
  // elsewhere, and the joins would then hang.
  stop.fire();
  out_thread.join();
  err_thread.join();
  in_thread.join();
  close_all();

  if (!waited) return std::unexpected(run_error(RunError::Step::Wait, waited.error().value()));
  // After a time-out exit_code stays -1 and term_signal 0, while the output collected so far is
  // kept.
  if (waited->timed_out) {
    result.timed_out = true;
  } else if (WIFEXITED(waited->status)) {
    result.exit_code = WEXITSTATUS(waited->status);
  } else if (WIFSIGNALED(waited->status)) {
    result.term_signal = WTERMSIG(waited->status);
  }
  return result;
}

// "+90" gives 90 s; "0", "86401", "1.5" and "-5" all give the default.
std::chrono::seconds env_timeout_secs(const char* var, std::chrono::seconds dflt, const platform_dirs::EnvReader& env) {
  auto raw = env(var);
  if (!raw || !text::validate_utf8(*raw)) return dflt;
  auto t = text::trim(*raw);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return dflt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return dflt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow would wrap and could land back
    // inside the accepted range.
    if (v > (UINT64_MAX - d) / 10) return dflt;
    v = v * 10 + d;
  }
  if (v < 1 || v > 86400) return dflt;
  return std::chrono::seconds(static_cast<std::int64_t>(v));
}

std::chrono::seconds env_timeout_secs(const char* var, std::chrono::seconds dflt) {
  return env_timeout_secs(var, dflt, platform_dirs::process_env());
}

}  // namespace halm::bounded_child
