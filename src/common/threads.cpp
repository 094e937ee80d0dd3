#include "common/threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include "common/text.h"

namespace halm {

namespace {

void set_os_name(const std::string& name) {
  // The kernel keeps 15 bytes plus the terminator.
  const std::string cut(text::cut_at_boundary(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::function<void()> named(const std::string& name, std::function<void()> fn) {
  return [name, fn = std::move(fn)]() mutable {
    set_os_name(name);
    fn();
  };
}

// A pool that starts threads when every existing one is busy and lets the
// extra ones go after a while without work. Created once, never destroyed:
// detached workers may still run after main returns.
class Pool {
 public:
  Pool(std::string name, std::size_t core, std::size_t cap)
      : name_(std::move(name)), core_(core), cap_(cap) {}

  void submit(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(fn));
    queued_.store(queue_.size(), std::memory_order_release);
    if (queue_.size() > idle_ + spinning_ && threads_ < cap_) {
      ++threads_;
      lk.unlock();
      spawn_named(name_, [this] { work(); });
      return;
    }
    // A worker watching the queue takes one task without a wake-up; every
    // task beyond what the watchers will take wakes a sleeper, or a second
    // task sent at once would wait behind the first.
    const bool watched = queue_.size() <= spinning_;
    lk.unlock();
    if (!watched) cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      // Before it sleeps, one idle worker watches the queue for a moment: the
      // next task of a burst (a page sending calls one after another) then
      // starts at once instead of after a wake-up through the kernel.
      if (queue_.empty() && spinning_ == 0) {
        ++spinning_;
        lk.unlock();
        const auto until = std::chrono::steady_clock::now() + kWatch;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
          __builtin_ia32_pause();
        }
        lk.lock();
        --spinning_;
      }
      while (queue_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(lk, std::chrono::seconds(10), [this] { return !queue_.empty(); });
        --idle_;
        if (!woke && threads_ > core_) {
          --threads_;
          return;
        }
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: task failed: %s\n", name_.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "%s: task failed\n", name_.c_str());
      }
      lk.lock();
    }
  }

  const std::string name_;
  const std::size_t core_;
  const std::size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
  std::size_t idle_ = 0;
  std::size_t spinning_ = 0;  // workers watching the queue before they sleep
  std::size_t threads_ = 0;
  static constexpr std::chrono::microseconds kWatch{50};
};

std::size_t core_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

Pool& worker_pool() {
  static Pool* const pool = new Pool("halm-rt-worker", core_count(), 256);
  return *pool;
}

Pool& blocking_pool() {
  static Pool* const pool = new Pool("halm-rt-blocking", 0, 512);
  return *pool;
}

}  // namespace

void spawn_named(const std::string& name, std::function<void()> fn) {
  std::thread(named(name, std::move(fn))).detach();
}

std::thread spawn_named_joinable(const std::string& name, std::function<void()> fn) {
  return std::thread(named(name, std::move(fn)));
}

namespace runtime {
void spawn(std::function<void()> fn) { worker_pool().submit(std::move(fn)); }
void spawn_blocking(std::function<void()> fn) { blocking_pool().submit(std::move(fn)); }
}  // namespace runtime

}  // namespace halm
