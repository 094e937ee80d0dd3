// The metrics registry behind the facade: cells, handles, summaries, and the
// recorder slot.
#include "diagnostics/metrics_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace halm::diagnostics::telemetry {
namespace {

TEST(MetricsRegistry, CountersAddWrapAndTakeAbsoluteValues) {
  TelemetryRegistry reg;
  for (int i = 0; i < 3; ++i) reg.counter_increment("c", 1);
  EXPECT_EQ(reg.register_counter("c").value(), 3u);
  reg.counter_absolute("c", 1);
  EXPECT_EQ(reg.register_counter("c").value(), 1u);
  reg.counter_absolute("w", std::numeric_limits<std::uint64_t>::max());
  reg.counter_increment("w", 1);
  EXPECT_EQ(reg.register_counter("w").value(), 0u);
}

TEST(MetricsRegistry, GaugeArithmeticFromManyThreadsLosesNothing) {
  TelemetryRegistry reg;
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) reg.gauge_increment("g", 0.5);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(reg.register_gauge("g").value(), 1000.0);
  reg.gauge_decrement("g", 999.5);
  EXPECT_EQ(reg.register_gauge("g").value(), 0.5);
  reg.gauge_set("g", -2.25);
  EXPECT_EQ(reg.register_gauge("g").value(), -2.25);
}

TEST(MetricsRegistry, OneNameInThreeKindsIsThreeMetricsAndRegistrationIsIdempotent) {
  TelemetryRegistry reg;
  reg.counter_increment("x", 5);
  reg.gauge_set("x", 1.5);
  reg.histogram_record("x", 3.0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) reg.counter_increment("x", 1);
    });
  for (auto& t : ts) t.join();
  reg.read([](const TelemetryRegistry::Maps& m) {
    EXPECT_EQ(m.counters.size(), 1u);
    EXPECT_EQ(m.gauges.size(), 1u);
    EXPECT_EQ(m.histograms.size(), 1u);
    EXPECT_EQ(m.counters.at("x")->value.load(), 805u);
  });
  EXPECT_EQ(reg.register_gauge("x").value(), 1.5);
}

TEST(MetricsRegistry, SummariesPickPercentilesRoundingHalvesAwayFromZero) {
  auto seq = [](int from, int to) {
    std::vector<double> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  struct Case {
    std::vector<double> samples;
    MetricSummary want;
  };
  const Case cases[] = {
      {{7.0}, {1, 7, 7, 7, 7, 7}},
      {{2.0, 1.0}, {2, 1, 2, 2, 2, 2}},          // 0.5 -> index 1
      {{3, 1, 2}, {3, 1, 2, 3, 3, 3}},           // 1.0 -> 1; 1.9 -> 2
      {{4, 3, 2, 1}, {4, 1, 3, 4, 4, 4}},        // 1.5 -> 2
      {seq(1, 100), {100, 1, 51, 95, 99, 100}},  // 49.5 -> 50, 94.05 -> 94, 98.01 -> 98
      {seq(1, 21), {21, 1, 11, 20, 21, 21}},     // 10 -> 10, 19 -> 19, 19.8 -> 20
      {{-1.5, -0.5}, {2, -1.5, -0.5, -0.5, -0.5, -0.5}},
  };
  for (const auto& c : cases) EXPECT_EQ(summarise(c.samples), c.want) << c.samples.size() << " samples";
  EXPECT_EQ(summarise({}), std::nullopt);
}

TEST(MetricsRegistry, HistogramsKeepTheLatest1024SamplesInARing) {
  HistogramCell cell;
  EXPECT_EQ(cell.summary(), std::nullopt);
  for (int i = 0; i < 1024; ++i) cell.record(1.0);
  // Whole numbers share their low mantissa bits: a slot picked from the bits
  // would send every one of these to the same place and freeze the median.
  for (int i = 0; i < 1024; ++i) cell.record(5.0);
  auto s = cell.summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 1024u);
  EXPECT_EQ(s->min, 5.0);
  EXPECT_EQ(s->p50, 5.0);
  cell.record(2.0);  // replaces the oldest 5.0
  s = cell.summary();
  EXPECT_EQ(s->count, 1024u);
  EXPECT_EQ(s->min, 2.0);
}

TEST(MetricsRegistry, ABrokenHistogramDropsSamplesAndHasNoSummary) {
  HistogramCell cell;
  cell.record(1.0);
  cell.mark_broken();
  cell.record(2.0);
  EXPECT_EQ(cell.summary(), std::nullopt);
}

TEST(MetricsRegistry, NaNSamplesNeitherCrashNorHideTheOthers) {
  std::vector<double> v(200, std::nan(""));
  for (int i = 0; i < 300; ++i) v.push_back(i);
  auto s = summarise(v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 500u);
  EXPECT_EQ(s->min, 0.0);
}

TEST(MetricsRegistry, SummaryJsonHasItsKeysInOrderAndNullForNonFiniteValues) {
  EXPECT_EQ(metric_summary_json({3, 1, 2, 3, 3, 3.5}),
            R"({"count":3,"min":1.0,"p50":2.0,"p95":3.0,"p99":3.0,"max":3.5})");
  EXPECT_EQ(metric_summary_json({1, 1, 1, 1, 1, std::numeric_limits<double>::infinity()}),
            R"({"count":1,"min":1.0,"p50":1.0,"p95":1.0,"p99":1.0,"max":null})");
}

TEST(MetricsRegistry, ReadersThatFailMarkTheRegistryBroken) {
  TelemetryRegistry reg;
  EXPECT_FALSE(reg.broken());
  EXPECT_THROW(reg.read([](const TelemetryRegistry::Maps&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(reg.broken());
  reg.counter_increment("still", 1);  // registration ignores the flag
  EXPECT_EQ(reg.register_counter("still").value(), 1u);
}

// The facade's slot is process-wide: this test needs a process where nothing
// is installed yet (CTest runs each test on its own).
TEST(MetricsRegistry, EmissionsBeforeInstallationAreLostAndAfterItLand) {
  if (metrics::installed()) GTEST_SKIP() << "a recorder is installed already in this process";
  metrics::counter("early");
  auto reg = ensure_registry();
  EXPECT_EQ(existing_registry(), reg);
  EXPECT_TRUE(metrics::install(reg));
  EXPECT_FALSE(metrics::install(std::make_shared<TelemetryRegistry>()));  // the slot keeps the first
  reg->read([](const TelemetryRegistry::Maps& m) { EXPECT_EQ(m.counters.count("early"), 0u); });
  metrics::counter("early");
  metrics::histogram("h", 4.0);
  EXPECT_EQ(reg->register_counter("early").value(), 1u);
  reg->read([](const TelemetryRegistry::Maps& m) { EXPECT_EQ(m.histograms.at("h")->summary()->p50, 4.0); });
}

}  // namespace
}  // namespace halm::diagnostics::telemetry
