// Telemetry snapshots in a real agent-audit store, read back with the sqlite3
// CLI; retention; the series, list and live snapshot reads.
#include "diagnostics/telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "diagnostics/diag_test_util.h"

namespace halm::diagnostics::telemetry {
namespace {

using testing::Stores;

TEST(Telemetry, ASnapshotWritesEveryMetricAtOneTime) {
  Stores s;
  TelemetryRegistry reg;
  reg.counter_increment("b.count", 3);
  reg.counter_absolute("big", (1ULL << 53) + 1);
  reg.gauge_set("a.gauge", 2.5);
  reg.histogram_record("h", 4.0);
  reg.histogram_record("h", 8.0);
  reg.register_histogram("empty");  // no samples: no row
  ASSERT_TRUE(write_snapshot(s.pool, reg, 1000));
  EXPECT_EQ(
      s.cli("SELECT ts, kind, name, value_num, value_json, labels_json IS NULL FROM telemetry_samples ORDER BY id"),
      "1000|counter|b.count|3.0||1\n"
      "1000|counter|big|9.00719925474099e+15||1\n"
      "1000|gauge|a.gauge|2.5||1\n"
      "1000|histogram|h|8.0|{\"count\":2,\"min\":4.0,\"p50\":8.0,\"p95\":8.0,\"p99\":8.0,\"max\":8.0}|1");
  // The live answer keeps the counter exact.
  auto live = snapshot_json(&reg, 5);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, R"({"ts":5,"counters":{"b.count":3,"big":9007199254740993},"gauges":{"a.gauge":2.5},)"
                   R"("histograms":{"h":{"count":2,"min":4.0,"p50":8.0,"p95":8.0,"p99":8.0,"max":8.0}}})");
}

TEST(Telemetry, AFailedInsertLeavesNothingOfTheSnapshot) {
  Stores s;
  TelemetryRegistry reg;
  reg.counter_increment("a", 1);
  reg.counter_increment("boom", 1);
  reg.counter_increment("z", 1);
  ASSERT_EQ(s.cli("CREATE TRIGGER refuse BEFORE INSERT ON telemetry_samples WHEN NEW.name = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  auto r = write_snapshot(s.pool, reg, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: refused");
  EXPECT_EQ(s.cli("SELECT COUNT(*) FROM telemetry_samples"), "0");
  EXPECT_EQ(reg.register_counter("a").value(), 1u);  // the registry is untouched
  ASSERT_EQ(s.cli("DROP TRIGGER refuse;"), "");
  ASSERT_TRUE(write_snapshot(s.pool, reg, 8));
  EXPECT_EQ(s.cli("SELECT DISTINCT ts FROM telemetry_samples"), "8");
}

TEST(Telemetry, PruneRemovesOnlySamplesStrictlyOlderThanThirtyDays) {
  Stores s;
  const std::int64_t now = 10'000'000'000;
  for (std::int64_t ts : {now - kRetentionMs - 1, now - kRetentionMs, now - kRetentionMs + 1, now}) {
    ASSERT_EQ(s.cli("INSERT INTO telemetry_samples(ts, kind, name, value_num) VALUES (" + std::to_string(ts) +
                    ", 'counter', 'c', 1)"),
              "");
  }
  auto n = prune(s.pool, now);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(
      s.cli("SELECT ts FROM telemetry_samples ORDER BY ts"),
      std::to_string(now - kRetentionMs) + "\n" + std::to_string(now - kRetentionMs + 1) + "\n" + std::to_string(now));
}

std::int64_t g_now = 0;
std::int64_t fake_now() { return g_now; }

TEST(Telemetry, TheLoopPrunesOnItsFirstPassAndThenAfterMoreThanAnHour) {
  Stores s;
  clock::set_now_for_tests(&fake_now);
  g_now = 5'000'000'000;
  auto insert_old = [&] {
    s.cli("INSERT INTO telemetry_samples(ts, kind, name, value_num) VALUES (1, 'counter', 'old', 1)");
  };
  std::int64_t last_prune = 0;
  insert_old();
  snapshot_pass(s.pool, last_prune);
  EXPECT_EQ(last_prune, g_now);
  EXPECT_EQ(s.cli("SELECT COUNT(*) FROM telemetry_samples WHERE name = 'old'"), "0");
  insert_old();
  g_now += kPruneCheckMs;  // exactly an hour: not yet
  snapshot_pass(s.pool, last_prune);
  EXPECT_EQ(s.cli("SELECT COUNT(*) FROM telemetry_samples WHERE name = 'old'"), "1");
  g_now += 1;
  snapshot_pass(s.pool, last_prune);
  EXPECT_EQ(s.cli("SELECT COUNT(*) FROM telemetry_samples WHERE name = 'old'"), "0");
  clock::set_now_for_tests(nullptr);
}

TEST(Telemetry, SeriesAnswersTheOldestSamplesWithinTheClampedLimit) {
  Stores s;
  TelemetryRegistry reg;
  reg.gauge_set("g", 1.0);
  reg.histogram_record("h", 2.0);
  for (int ts = 1; ts <= 12; ++ts) ASSERT_TRUE(write_snapshot(s.pool, reg, ts * 10));
  struct Case {
    std::optional<std::int64_t> limit;
    std::int64_t since;
    std::size_t want_rows;
    std::int64_t first_ts;
  };
  const Case cases[] = {
      {std::nullopt, 0, 12, 10}, {0, 0, 1, 10}, {-5, 0, 1, 10}, {3, 35, 3, 40}, {50'000, 0, 12, 10}, {5, 121, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = series(s.pool, "g", c.since, c.limit);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), c.want_rows) << (c.limit ? *c.limit : -999);
    if (!r->empty()) {
      EXPECT_EQ(r->front().ts, c.first_ts);
    }
  }
  auto h = series(s.pool, "h", 0, 1);
  ASSERT_TRUE(h && h->size() == 1);
  EXPECT_EQ(
      telemetry_point_json(h->front()),
      R"({"ts":10,"value_num":2.0,"value_json":"{\"count\":1,\"min\":2.0,\"p50\":2.0,\"p95\":2.0,\"p99\":2.0,\"max\":2.0}"})");
  auto g = series(s.pool, "g", 0, 1);
  EXPECT_EQ(telemetry_point_json(g->front()), R"({"ts":10,"value_num":1.0,"value_json":null})");
  ASSERT_EQ(s.cli("INSERT INTO telemetry_samples(ts, kind, name, value_num) VALUES (999, 'counter', 'i', 7)"), "");
  EXPECT_EQ(telemetry_point_json(series(s.pool, "i", 0, std::nullopt)->front()),
            R"({"ts":999,"value_num":7.0,"value_json":null})");

  // Kinds and names since a time; one name under two kinds is listed twice.
  ASSERT_EQ(s.cli("INSERT INTO telemetry_samples(ts, kind, name, value_num) VALUES (1000, 'gauge', 'i', 1)"), "");
  auto names = list_metrics(s.pool, 999);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].name, "i");
  EXPECT_EQ((*names)[1].name, "i");
  EXPECT_NE((*names)[0].kind, (*names)[1].kind);
  EXPECT_EQ(list_metrics(s.pool, 0)->size(), 4u);
}

TEST(Telemetry, TheLiveSnapshotWritesNonFiniteGaugesAsNullAndKnowsBrokenLocks) {
  EXPECT_EQ(*snapshot_json(nullptr, 3), R"({"ts":3,"counters":{},"gauges":{},"histograms":{}})");
  TelemetryRegistry reg;
  reg.gauge_set("nan", std::nan(""));
  reg.gauge_set("inf", INFINITY);
  reg.register_histogram("empty");
  auto j = nlohmann::json::parse(*snapshot_json(&reg, 4));
  EXPECT_TRUE(j["gauges"]["nan"].is_null());
  EXPECT_TRUE(j["gauges"]["inf"].is_null());
  EXPECT_TRUE(j["histograms"].empty());
  EXPECT_EQ(j.size(), 4u);
  try {
    reg.read([](const TelemetryRegistry::Maps&) { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(snapshot_json(&reg, 4).error(), "registry mutex poisoned");
}

TEST(Telemetry, StoreFailuresReachTheCallerAsTheStoreText) {
  storage::StorePool empty;  // nothing installed
  TelemetryRegistry reg;
  reg.counter_increment("c", 1);
  EXPECT_EQ(write_snapshot(empty, reg, 1).error().message(), "not initialised — call init_storage() first");
  EXPECT_EQ(series(empty, "c", 0, std::nullopt).error().message(), "not initialised — call init_storage() first");
}

}  // namespace
}  // namespace halm::diagnostics::telemetry
