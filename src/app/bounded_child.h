// Child processes with a deadline; on time-out the whole process tree ends.
//
// Children lead their own process group, so "the tree" is that group: killing it
// takes every descendant that stayed in it. A descendant that deliberately
// leaves the group (setsid, setpgid) is beyond reach, as with any group kill.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/platform_dirs.h"

namespace halm::bounded_child {

struct Spec {
  std::filesystem::path program;       // absolute path, never looked up through a shell
  std::vector<std::string> args;       // argv[1..]
  std::optional<std::filesystem::path> cwd;
  std::optional<std::vector<std::string>> env;  // full "K=V" list; none = inherit
  std::string stdin_bytes;             // written to the child, then closed
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds poll{25};
};

struct Outcome {
  bool timed_out = false;
  int exit_code = -1;       // valid when exited normally
  int term_signal = 0;      // non-zero when killed by a signal
  std::string out;          // collected standard output
  std::string err;          // collected standard error
};

// Why a run produced no outcome: the step that failed and its errno.
struct RunError {
  enum class Step { Pipes, Start, Wait };
  Step step = Step::Start;
  int err = 0;
  // The platform's error text, "<message> (os error N)", which callers put
  // after their own prefix ("spawn pandoc: ", "wait pandoc: ").
  std::string os_text() const;
};

// Runs the child in its own process group, collects both output pipes on their
// own threads, and kills the group when the deadline passes. Output pipes that
// a left-behind descendant still holds open when the child has exited are read
// until the deadline at most; then that group is killed too. No descriptor of
// this process other than the three pipes reaches the child.
std::expected<Outcome, RunError> run_child(const Spec& spec);
// run_child with the failure as one text: "could not start <program>: ...",
// "could not create pipes: ..." or "waiting for <program> failed: ...".
std::expected<Outcome, std::string> run(const Spec& spec);

// ---- for callers that start the child themselves (it must lead its own group)

// Wakes every pipe reader when the caller stops waiting for the pipes
// (an eventfd to poll beside the pipe).
struct StopSignal {
  int fd;
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void fire() const;
};

// What a pipe reader still takes once stopped: a pipe's worth and more, so
// output the child wrote just before it ended is kept, while a left-behind
// process that keeps writing cannot hold the reader.
inline constexpr std::size_t kDrainAfterStop = 256 * 1024;

// Reads `fd` to its end, handing every chunk to `sink`. Once `stop` fires it
// takes only what is already buffered, and at most `after_stop` bytes of it.
// A read error ends the reading. The caller keeps `fd` (and closes it).
void pump(int fd, const StopSignal& stop, const std::function<void(std::string_view)>& sink,
          std::size_t after_stop = kDrainAfterStop);

// Counts the pipe readers still running, so the caller can wait for them with a bound.
struct PumpCount {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  void done();
  bool wait_until(std::chrono::steady_clock::time_point t);
};

// A child started as run_child starts one: leading its own process group, by
// argv only, with default signal dispositions and an empty signal mask, and no
// descriptor of this process but its standard ones. The pipe ends are
// close-on-exec and the caller's to close.
enum class Stdin { Pipe, Null };  // a pipe to write, or /dev/null
struct Started {
  pid_t pid = -1;
  int in = -1;  // Stdin::Pipe only
  int out = -1;
  int err = -1;
};
std::expected<Started, RunError> start_child(const Spec& spec, Stdin stdin_mode);

struct WaitOutcome {
  bool timed_out = false;
  int status = 0;  // the raw wait status when the child exited
};

// Polls the child until it exits or `timeout` (counted from this call) passes;
// on time-out, or when the status query fails, the tree is ended first.
std::expected<WaitOutcome, std::error_code> wait_with_deadline(pid_t child, std::chrono::nanoseconds timeout,
                                                               std::chrono::nanoseconds poll,
                                                               std::chrono::nanoseconds grace);
// SIGKILL to the child's group (twice, around an optional grace period), then to
// the child itself, then reaps it. Every failure is ignored.
void kill_tree(pid_t child, std::chrono::nanoseconds grace);

// This process's environment as a Spec::env list, with `name` set to `value`
// (any earlier entry of that name left out).
std::vector<std::string> env_with(std::string_view name, std::string_view value);

// Whole seconds 1..86400 from the named environment variable, else the default.
std::chrono::seconds env_timeout_secs(const char* var, std::chrono::seconds dflt);
std::chrono::seconds env_timeout_secs(const char* var, std::chrono::seconds dflt, const platform_dirs::EnvReader& env);

}  // namespace halm::bounded_child
