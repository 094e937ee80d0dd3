/*
 * Passes each emission to one process-wide recorder, or drops it when none is in place. install
 * moves the state from 0 through 1 to 2, and installed hands out the pointer at 2 alone, so an
 * emitter cannot meet a slot that is still being written.
 */
#include "common/metrics.h"

#include <atomic>

namespace halm::metrics {

namespace {

// 0 empty, 1 being installed, 2 installed.
std::atomic<std::uint64_t> g_state{0};
// Set once before the state turns 2 and never released: emitters on detached
// workers may outlive main.
std::shared_ptr<Recorder>* g_slot = nullptr;

}  // namespace

bool install(std::shared_ptr<Recorder> r) {
  std::uint64_t expected = 0;
  // Null is tested before the exchange, so a null recorder leaves the state at 0 and a later call
  // can still install one.
  if (!r || !g_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  g_slot = new std::shared_ptr<Recorder>(std::move(r));
  // Pairs with the acquire load in installed(): a thread that reads 2 also sees g_slot and the
  // recorder behind it.
  g_state.store(2, std::memory_order_release);
  return true;
}

Recorder* installed() {
  if (g_state.load(std::memory_order_acquire) != 2) return nullptr;
  return g_slot->get();
}

void counter(std::string_view name, std::uint64_t n) {
  if (auto* r = installed()) r->counter_increment(name, n);
}
void counter_absolute(std::string_view name, std::uint64_t v) {
  if (auto* r = installed()) r->counter_absolute(name, v);
}
void gauge(std::string_view name, double v) {
  if (auto* r = installed()) r->gauge_set(name, v);
}
void gauge_increment(std::string_view name, double d) {
  if (auto* r = installed()) r->gauge_increment(name, d);
}
void gauge_decrement(std::string_view name, double d) {
  if (auto* r = installed()) r->gauge_decrement(name, d);
}
void histogram(std::string_view name, double v) {
  if (auto* r = installed()) r->histogram_record(name, v);
}

}  // namespace halm::metrics
