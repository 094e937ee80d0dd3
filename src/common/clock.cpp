/*
 * Reads the system clock in milliseconds unless a replacement function is installed; the pointer
 * is atomic, so it can be swapped while other threads ask for the time.
 */
#include "common/clock.h"

#include <atomic>
#include <chrono>

namespace halm::clock {

namespace {
std::atomic<NowFn> g_override{nullptr};
}

std::int64_t now_ms() {
  if (const NowFn fn = g_override.load(std::memory_order_acquire)) return fn();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void set_now_for_tests(NowFn fn) { g_override.store(fn, std::memory_order_release); }

}  // namespace halm::clock
