// Bounded waits for what another thread or process brings about.
//
//   ASSERT_TRUE(halm::testing::eventually([&] { return fs::exists(marker); }));
#pragma once

#include <chrono>
#include <thread>

namespace halm::testing {

// Checks `done` every `step` until it holds or `limit` has passed, and once
// more at the bound; answers whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace halm::testing
