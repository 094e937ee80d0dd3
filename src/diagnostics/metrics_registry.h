// The process-wide metrics registry: the recorder behind the metrics facade
// (common/metrics.h). It keeps the current value of every counter, gauge and
// histogram emitted since the process started; the telemetry snapshotter
// copies it into the agent-audit store and the telemetry commands read it.
//
// Lock order everywhere: a store connection, then the registry lock, then one
// histogram's lock at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/metrics.h"

namespace halm::diagnostics::telemetry {

inline constexpr std::size_t kHistogramCapacity = 1024;

struct MetricSummary {
  std::uint64_t count = 0;
  double min = 0, p50 = 0, p95 = 0, p99 = 0, max = 0;
  bool operator==(const MetricSummary&) const = default;
};

// {"count":…,"min":…,"p50":…,"p95":…,"p99":…,"max":…}; a non-finite value is null.
std::string metric_summary_json(const MetricSummary& s);

// The summary of a set of samples (sorted ascending; percentile q at index
// min(n-1, round(q*(n-1))), halves away from zero); none when empty.
std::optional<MetricSummary> summarise(std::vector<double> samples);

struct CounterCell {
  std::atomic<std::uint64_t> value{0};
};
struct GaugeCell {
  std::atomic<std::uint64_t> bits{0};  // IEEE-754 bit pattern of the value
};

class HistogramCell {
 public:
  HistogramCell() { samples_.reserve(kHistogramCapacity); }
  // Appends while fewer than the capacity are held; afterwards replaces the
  // oldest sample, so the buffer always holds the latest samples.
  void record(double v);
  // None when empty or when the cell's lock is broken.
  std::optional<MetricSummary> summary() const;
  // Marks the lock broken (a holder failed while holding it); later samples are dropped.
  void mark_broken();

 private:
  mutable std::mutex mu_;
  bool broken_ = false;
  std::vector<double> samples_;
  std::size_t next_ = 0;  // ring position once full
};

class CounterHandle {
 public:
  explicit CounterHandle(std::shared_ptr<CounterCell> c) : c_(std::move(c)) {}
  void increment(std::uint64_t n) { c_->value.fetch_add(n, std::memory_order_relaxed); }  // wraps modulo 2^64
  void absolute(std::uint64_t v) { c_->value.store(v, std::memory_order_relaxed); }
  std::uint64_t value() const { return c_->value.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<CounterCell> c_;
};

class GaugeHandle {
 public:
  explicit GaugeHandle(std::shared_ptr<GaugeCell> c) : c_(std::move(c)) {}
  void set(double v);
  void increment(double d);
  void decrement(double d);
  double value() const;

 private:
  std::shared_ptr<GaugeCell> c_;
};

class HistogramHandle {
 public:
  explicit HistogramHandle(std::shared_ptr<HistogramCell> c) : c_(std::move(c)) {}
  void record(double v) { c_->record(v); }
  void record_many(double v, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) c_->record(v);
  }

 private:
  std::shared_ptr<HistogramCell> c_;
};

class TelemetryRegistry final : public metrics::Recorder {
 public:
  using Counters = std::map<std::string, std::shared_ptr<CounterCell>, std::less<>>;
  using Gauges = std::map<std::string, std::shared_ptr<GaugeCell>, std::less<>>;
  using Histograms = std::map<std::string, std::shared_ptr<HistogramCell>, std::less<>>;

  // Idempotent: an existing name answers its existing cell. The three kinds
  // are separate maps, so one name may be a counter and a gauge at once.
  CounterHandle register_counter(std::string_view name);
  GaugeHandle register_gauge(std::string_view name);
  HistogramHandle register_histogram(std::string_view name);
  // Accepted and discarded.
  void describe_counter(std::string_view, std::string_view, std::string_view) {}
  void describe_gauge(std::string_view, std::string_view, std::string_view) {}
  void describe_histogram(std::string_view, std::string_view, std::string_view) {}

  // The recorder slot's operations: register, apply, drop the handle.
  void counter_increment(std::string_view name, std::uint64_t n) override { register_counter(name).increment(n); }
  void counter_absolute(std::string_view name, std::uint64_t v) override { register_counter(name).absolute(v); }
  void gauge_set(std::string_view name, double v) override { register_gauge(name).set(v); }
  void gauge_increment(std::string_view name, double d) override { register_gauge(name).increment(d); }
  void gauge_decrement(std::string_view name, double d) override { register_gauge(name).decrement(d); }
  void histogram_record(std::string_view name, double v) override { register_histogram(name).record(v); }

  struct Maps {
    const Counters& counters;
    const Gauges& gauges;
    const Histograms& histograms;
  };
  // Runs fn(maps) under the registry lock. If fn throws, the lock is marked
  // broken (registration goes on regardless; readers may refuse) and the
  // exception goes on.
  void read(const std::function<void(const Maps&)>& fn) const;
  // True once a holder of the registry lock failed while holding it.
  bool broken() const;

 private:
  mutable std::mutex mu_;
  mutable bool broken_ = false;
  Counters counters_;
  Gauges gauges_;
  Histograms histograms_;
};

// The one registry of the process: created on first call, never destroyed.
std::shared_ptr<TelemetryRegistry> ensure_registry();
// The registry if it exists yet.
std::shared_ptr<TelemetryRegistry> existing_registry();

}  // namespace halm::diagnostics::telemetry
