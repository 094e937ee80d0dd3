/*
 * Keeps live metric values in shared cells and sums up histogram samples. A handle shares
 * ownership of its cell, so the registry lock is needed only to find or create a cell, and updates
 * then go to the cell itself. Counters and gauges are atomics, while each histogram has its own
 * mutex. Summaries are computed from a copy of the samples.
 */
#include "diagnostics/metrics_registry.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/json_writer.h"

namespace halm::diagnostics::telemetry {

std::string metric_summary_json(const MetricSummary& s) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("count", s.count)
        .field("min", s.min)
        .field("p50", s.p50)
        .field("p95", s.p95)
        .field("p99", s.p99)
        .field("max", s.max);
  });
}

// For samples 1, 2, 3, 4 the p50 index is round(0.5 * 3) = 2, giving 3, and the p95 index is
// round(2.85) = 3, giving 4.
std::optional<MetricSummary> summarise(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  // A NaN has no place in an ordering; it goes last, where sorting cannot trip on it.
  auto numbers_end = std::stable_partition(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
  std::sort(v.begin(), numbers_end);
  // NaN samples are included in n, so a single one becomes max and can reach the upper
  // percentiles.
  const std::size_t n = v.size();
  auto at = [&](double q) {
    const double r = std::round(q * static_cast<double>(n - 1));  // halves away from zero
    return v[std::min(n - 1, static_cast<std::size_t>(r))];
  };
  MetricSummary s;
  s.count = n;
  s.min = v.front();
  s.max = v.back();
  s.p50 = at(0.5);
  s.p95 = at(0.95);
  s.p99 = at(0.99);
  return s;
}

void HistogramCell::record(double v) {
  std::lock_guard lk(mu_);
  if (broken_) return;
  if (samples_.size() < kHistogramCapacity) {
    samples_.push_back(v);
    return;
  }
  // next_ stays 0 until the buffer is full, and slot 0 then holds the oldest sample: sample 1025
  // overwrites it and next_ becomes 1.
  samples_[next_] = v;
  next_ = (next_ + 1) % kHistogramCapacity;
}

std::optional<MetricSummary> HistogramCell::summary() const {
  std::vector<double> copy;
  {
    std::lock_guard lk(mu_);
    if (broken_ || samples_.empty()) return std::nullopt;
    // Copying under the lock and sorting after it keeps recorders from waiting for the sort.
    copy = samples_;
  }
  return summarise(std::move(copy));
}

void HistogramCell::mark_broken() {
  std::lock_guard lk(mu_);
  broken_ = true;
}

void GaugeHandle::set(double v) { c_->bits.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }

void GaugeHandle::increment(double d) {
  std::uint64_t cur = c_->bits.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the sum is recomputed from the newest value and no
  // concurrent update is lost.
  while (!c_->bits.compare_exchange_weak(cur, std::bit_cast<std::uint64_t>(std::bit_cast<double>(cur) + d),
                                         std::memory_order_relaxed)) {
  }
}

void GaugeHandle::decrement(double d) {
  std::uint64_t cur = c_->bits.load(std::memory_order_relaxed);
  while (!c_->bits.compare_exchange_weak(cur, std::bit_cast<std::uint64_t>(std::bit_cast<double>(cur) - d),
                                         std::memory_order_relaxed)) {
  }
}

double GaugeHandle::value() const { return std::bit_cast<double>(c_->bits.load(std::memory_order_relaxed)); }

namespace {

template <class Map>
auto cell_for(std::mutex& mu, Map& map, std::string_view name) {
  // Lookup and insertion share one lock, so two first users of a name get the same cell.
  std::lock_guard lk(mu);
  auto it = map.find(name);
  if (it == map.end())
    it = map.emplace(std::string(name), std::make_shared<typename Map::mapped_type::element_type>()).first;
  return it->second;
}

}  // namespace

CounterHandle TelemetryRegistry::register_counter(std::string_view name) {
  return CounterHandle(cell_for(mu_, counters_, name));
}
GaugeHandle TelemetryRegistry::register_gauge(std::string_view name) {
  return GaugeHandle(cell_for(mu_, gauges_, name));
}
HistogramHandle TelemetryRegistry::register_histogram(std::string_view name) {
  return HistogramHandle(cell_for(mu_, histograms_, name));
}

// fn must not register metrics or call read or broken on this registry: the mutex is not
// recursive. The map references hold only while fn runs.
void TelemetryRegistry::read(const std::function<void(const Maps&)>& fn) const {
  std::lock_guard lk(mu_);
  try {
    fn(Maps{counters_, gauges_, histograms_});
  } catch (...) {
    broken_ = true;
    throw;
  }
}

bool TelemetryRegistry::broken() const {
  std::lock_guard lk(mu_);
  return broken_;
}

namespace {
std::mutex g_registry_mu;
std::shared_ptr<TelemetryRegistry>* g_registry = nullptr;  // never freed: detached workers emit until exit
}  // namespace

std::shared_ptr<TelemetryRegistry> ensure_registry() {
  std::lock_guard lk(g_registry_mu);
  if (!g_registry) g_registry = new std::shared_ptr<TelemetryRegistry>(std::make_shared<TelemetryRegistry>());
  return *g_registry;
}

std::shared_ptr<TelemetryRegistry> existing_registry() {
  // Lets a caller look without creating the registry; null until ensure_registry has run.
  std::lock_guard lk(g_registry_mu);
  return g_registry ? *g_registry : nullptr;
}

}  // namespace halm::diagnostics::telemetry
