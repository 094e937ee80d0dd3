// Wall-clock time, injectable where code sleeps or stamps times.
#pragma once

#include <cstdint>

namespace halm::clock {
// Milliseconds since the Unix epoch; a clock before the epoch counts as 0.
std::int64_t now_ms();
// Tests may replace the clock; nullptr restores the system clock.
using NowFn = std::int64_t (*)();
void set_now_for_tests(NowFn fn);
}  // namespace halm::clock
