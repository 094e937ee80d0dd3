/*
 * Runs a script while one thread per pipe cuts its output into lines and hands them to the
 * caller's sink. The calling thread waits for the exit or the time limit, gives the readers a
 * shared grace period, stops them and joins them. The sink is therefore not called after
 * run_script returns.
 */
#include "zanu/script_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/text.h"
#include "common/threads.h"
#include "common/try.h"

namespace halm::zanu {

namespace {

using Clock = std::chrono::steady_clock;

// One pipe read to its end (or to the stop) and cut into lines; a last line
// without its LF is handed over too.
void read_lines(int fd, const bounded_child::StopSignal& stop, const std::function<void(std::string)>& emit) {
  std::string pending;
  bounded_child::pump(fd, stop, [&](std::string_view chunk) {
    pending.append(chunk);
    take_lines(pending, emit);
  });
  if (!pending.empty()) emit(line_text(pending));
  ::close(fd);
}

}  // namespace

std::string line_text(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return text::lossy_utf8(raw);
}

void take_lines(std::string& buffer, const std::function<void(std::string)>& line) {
  // With "ab\ncd" the sink gets "ab" and "cd" stays in the buffer for the next chunk; one erase at
  // the end removes all handed-over lines together.
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
    line(line_text(std::string_view(buffer).substr(start, nl + 1 - start)));
  buffer.erase(0, start);
}

std::expected<ScriptOutcome, bounded_child::RunError> run_script(const bounded_child::Spec& spec, const LineSink& sink,
                                                                  std::chrono::milliseconds poll) {
  const bounded_child::Started child = HALM_TRY(bounded_child::start_child(spec, bounded_child::Stdin::Null));
  // Once the script is gone the readers take only what is already buffered.
  bounded_child::StopSignal stop;
  bounded_child::PumpCount running;
  // Set before the threads start, so an early finisher cannot bring the count to zero while the
  // other is still to come.
  running.running = 2;
  auto reader = [&](int fd, Pipe which) {
    return spawn_named_joinable("halm-zanu-pipe", [&, fd, which] {
      read_lines(fd, stop, [&](std::string line) { sink(which, std::move(line)); });
      running.done();
    });
  };
  std::thread out = reader(child.out, Pipe::Out);
  std::thread err = reader(child.err, Pipe::Err);

  auto waited = bounded_child::wait_with_deadline(child.pid, spec.timeout, poll, std::chrono::nanoseconds::zero());
  // The stop must fire before the joins, or a process holding a pipe open would block them. The
  // joins must precede the return, because the readers use stop, running and sink by reference.
  running.wait_until(Clock::now() + kPipeGrace);
  stop.fire();
  out.join();
  err.join();

  ScriptOutcome outcome;
  if (!waited) {
    outcome.wait_error = waited.error();
  } else if (waited->timed_out) {
    outcome.timed_out = true;
  } else if (WIFEXITED(waited->status)) {
    outcome.exit_code = WEXITSTATUS(waited->status);
  } else if (WIFSIGNALED(waited->status)) {
    // Signal 9 gives -9, which cannot collide with an exit status of 0 to 255.
    outcome.exit_code = -WTERMSIG(waited->status);
  }
  return outcome;
}

}  // namespace halm::zanu
