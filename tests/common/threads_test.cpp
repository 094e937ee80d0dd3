#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/guarded.h"
#include "common/threads.h"

namespace {

// Waits until `done` reaches `n`; the tasks themselves signal, nothing is timed.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void arrive() {
    std::lock_guard lk(mu);
    ++count;
    cv.notify_all();
  }
  void wait_for_count(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return count >= n; });
  }
};

}  // namespace

TEST(Threads, SpawnNamedCutsOsNameTo15Bytes) {
  std::string seen;
  auto t = halm::spawn_named_joinable("halm-a-very-long-thread-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  t.join();
  EXPECT_EQ(seen, "halm-a-very-lon");
}

// Every task waits for all the others to start, so this only finishes if the
// pool really runs them side by side (it grows past the core count).
TEST(Runtime, RunsManyBlockingTasksConcurrently) {
  for (auto spawn : {&halm::runtime::spawn, &halm::runtime::spawn_blocking}) {
    constexpr int kTasks = 64;
    Latch started;
    Latch finished;
    for (int i = 0; i < kTasks; ++i) {
      spawn([&] {
        started.arrive();
        started.wait_for_count(kTasks);
        finished.arrive();
      });
    }
    finished.wait_for_count(kTasks);
  }
}

TEST(Runtime, ThrowingTaskDoesNotStopThePool) {
  Latch done;
  halm::runtime::spawn([] { throw std::runtime_error("boom"); });
  halm::runtime::spawn([&] { done.arrive(); });
  done.wait_for_count(1);
}

// Two tasks sent at once, the first waiting (bounded) for the second: each
// round starts the moment the last ended, while the worker that ran the
// second task is still watching the queue for more. That watcher may take one
// task without a wake-up, but never the second as well: the second must wake
// a sleeping worker, or it waits behind the first.
TEST(Runtime, BackToBackBlockingTasksNeverWaitBehindEachOther) {
  for (auto spawn : {&halm::runtime::spawn, &halm::runtime::spawn_blocking}) {
    for (int round = 0; round < 300; ++round) {
      struct Round {
        std::atomic<bool> second_ran{false};
        std::atomic<bool> first_done{false};
        bool first_saw_second = false;
      };
      auto r = std::make_shared<Round>();
      spawn([r] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!r->second_ran.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        r->first_saw_second = r->second_ran.load();
        r->first_done.store(true);
      });
      spawn([r] { r->second_ran.store(true); });
      while (!r->first_done.load()) std::this_thread::yield();
      ASSERT_TRUE(r->first_saw_second) << "round " << round << ": the second task waited behind the first";
    }
  }
}

TEST(Runtime, RunBlockingAnswersTheValueOrWhyTheTaskEnded) {
  using halm::runtime::run_blocking;
  using Why = halm::runtime::TaskEnded::Why;

  auto value = run_blocking([] { return std::string("done"); });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "done");

  auto threw = run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error().why, Why::Threw);
  EXPECT_EQ(threw.error().what, "disk gone");

  auto odd = run_blocking([]() -> int { throw 7; });
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().why, Why::Threw);
  EXPECT_EQ(odd.error().what, std::nullopt);

  // A task past its limit is answered at once and finishes later on its own,
  // touching only what it shares.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<Latch>();
  auto slow = run_blocking(
      [release, ended] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended->arrive();
        return 1;
      },
      std::chrono::milliseconds(20));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().why, Why::TimedOut);
  release->store(true);
  ended->wait_for_count(1);
}

TEST(Clock, OverrideAndRestore) {
  halm::clock::set_now_for_tests([]() -> std::int64_t { return 1234; });
  EXPECT_EQ(halm::clock::now_ms(), 1234);
  halm::clock::set_now_for_tests(nullptr);
  EXPECT_GT(halm::clock::now_ms(), 1'600'000'000'000);
}

TEST(Guarded, PoisonedAfterThrow) {
  halm::Guarded<int> g(1);
  EXPECT_EQ(g.with([](int& v) { return ++v; }).value(), 2);
  EXPECT_THROW(g.with([](int& v) -> int {
    v = 99;
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  bool ran = false;
  auto r = g.with([&](int&) { ran = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what, "half done");
  EXPECT_FALSE(ran);
}
