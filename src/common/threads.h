// Named threads and the asynchronous runtime the command bodies run on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace halm {

// Starts a detached named thread (the OS name is cut to 15 bytes; logs keep the full name).
void spawn_named(const std::string& name, std::function<void()> fn);
// Same, joinable.
std::thread spawn_named_joinable(const std::string& name, std::function<void()> fn);

namespace runtime {
// Runs fn on the multi-threaded worker pool (grows as needed). Never blocks the caller.
void spawn(std::function<void()> fn);
// Runs fn on the blocking pool (for bodies that block on SQLite, sockets, long waits).
void spawn_blocking(std::function<void()> fn);

// Why a task run through run_blocking answered no value.
struct TaskEnded {
  enum class Why { Threw, TimedOut, Dropped };
  Why why = Why::Threw;
  // Threw: the exception's what(), when it was a std::exception.
  std::optional<std::string> what;
};

namespace detail {
template <class T>
struct BlockingRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<T> value;
  TaskEnded ended;

  void finish(std::optional<T> v, TaskEnded e) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      value = std::move(v);
      ended = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

// Runs `work` on the blocking pool and waits for its value, at most `limit`
// when one is given. Without a value it answers why: the task threw, ran past
// the limit, or was dropped unrun. After a time-out the task still runs to its
// end on its own, so it must own (or share) everything it touches.
template <class F>
auto run_blocking(F work, std::optional<std::chrono::milliseconds> limit = std::nullopt)
    -> std::expected<std::invoke_result_t<F&>, TaskEnded> {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "run_blocking answers the task's value");
  using Run = detail::BlockingRun<T>;
  // Whatever becomes of the task, its run is finished exactly once: by the
  // task, or by the guard when the task is destroyed without having run.
  struct Guard {
    std::shared_ptr<Run> run;
    ~Guard() {
      if (run) run->finish(std::nullopt, TaskEnded{TaskEnded::Why::Dropped, std::nullopt});
    }
  };
  auto run = std::make_shared<Run>();
  auto guard = std::make_shared<Guard>();
  guard->run = run;
  auto fn = std::make_shared<F>(std::move(work));
  spawn_blocking([guard = std::move(guard), fn = std::move(fn)] {
    try {
      guard->run->finish((*fn)(), {});
    } catch (const std::exception& e) {
      guard->run->finish(std::nullopt, TaskEnded{TaskEnded::Why::Threw, std::string(e.what())});
    } catch (...) {
      guard->run->finish(std::nullopt, TaskEnded{TaskEnded::Why::Threw, std::nullopt});
    }
  });
  std::unique_lock lk(run->mu);
  if (!limit) {
    run->cv.wait(lk, [&] { return run->done; });
  } else if (!run->cv.wait_for(lk, *limit, [&] { return run->done; })) {
    return std::unexpected(TaskEnded{TaskEnded::Why::TimedOut, std::nullopt});
  }
  if (run->value) return std::move(*run->value);
  return std::unexpected(run->ended);
}
}  // namespace runtime

}  // namespace halm
