#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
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
