// The audited call over a real agent-audit store, read back with the sqlite3
// CLI: the answer, the row and the metrics of every call, whatever the log does.
#include "agent/audited_call.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "common/metrics.h"
#include "storage/storage_test_util.h"

namespace halm::agent::tools {
namespace {

using storage::Domain;

// Counts what the audited call emits; installed once for this test binary.
struct CountingRecorder : metrics::Recorder {
  // Guards both maps for writers and readers alike, so a metric emitted on another thread cannot
  // race with a check.
  std::mutex mu;
  std::map<std::string, std::uint64_t> counters;
  std::map<std::string, std::vector<double>> histograms;
  void counter_increment(std::string_view n, std::uint64_t v) override {
    std::lock_guard lk(mu);
    counters[std::string(n)] += v;
  }
  void counter_absolute(std::string_view, std::uint64_t) override {}
  void gauge_set(std::string_view, double) override {}
  void gauge_increment(std::string_view, double) override {}
  void gauge_decrement(std::string_view, double) override {}
  void histogram_record(std::string_view n, double v) override {
    std::lock_guard lk(mu);
    histograms[std::string(n)].push_back(v);
  }
  // Looks the name up first, since indexing alone would insert a zero entry for a metric never
  // emitted. The mutex is not recursive, so a caller must not hold it.
  std::uint64_t count(const std::string& n) {
    std::lock_guard lk(mu);
    return counters.count(n) ? counters[n] : 0;
  }
  std::size_t samples(const std::string& n) {
    std::lock_guard lk(mu);
    return histograms.count(n) ? histograms[n].size() : 0;
  }
};

// The first call installs the recorder and later calls return the same one, so its totals add up
// over all tests in the process. That is why a test takes readings before and after and compares
// the difference.
CountingRecorder& recorder() {
  static auto r = [] {
    auto p = std::make_shared<CountingRecorder>();
    metrics::install(p);
    return p;
  }();
  return *r;
}

std::string audit_rows(const test::OpenStores& s) {
  // Selects the type of the duration and a comparison on the timestamp, not their values, so the
  // expected text is the same on every run. Ordering by id gives the rows in insertion order.
  return test::sqlite_cli(s.file(Domain::AgentAudit),
                          "SELECT agent_id, tool, args_json, quote(result_summary), typeof(duration_ms), ok, "
                          "ts > 1600000000000 FROM agent_audit ORDER BY id");
}

TEST(AuditedCall, AnswersTheWorkAndLogsSuccessAndFailure) {
  test::OpenStores s;
  CountingRecorder& m = recorder();
  const auto calls0 = m.count("agent_tool.calls.tool_a"), fails0 = m.count("agent_tool.failures.tool_a");
  const auto samples0 = m.samples("agent_tool.duration_ms.tool_a");

  auto ok = audited_call(s.pool, "tool_a", "ag", R"({"q_len":3})",
                         [] { return ToolResult(ToolSuccess{"[1,2]", "returned 2 things"}); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "[1,2]");
  // The error text takes the place of the summary in the row, with ok at 0.
  auto bad = audited_call(s.pool, "tool_a", "ag", "{}", [] { return ToolResult(std::unexpected("sqlite: boom")); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "sqlite: boom");

  EXPECT_EQ(audit_rows(s),
            "ag|tool_a|{\"q_len\":3}|'returned 2 things'|integer|1|1\n"
            "ag|tool_a|{}|'sqlite: boom'|integer|0|1");
  // A failed call counts as a call too: two calls, one failure and two duration samples.
  EXPECT_EQ(m.count("agent_tool.calls.tool_a") - calls0, 2u);
  EXPECT_EQ(m.count("agent_tool.failures.tool_a") - fails0, 1u);
  EXPECT_EQ(m.samples("agent_tool.duration_ms.tool_a") - samples0, 2u);
}

TEST(AuditedCall, DurationIsTheWorksWholeMilliseconds) {
  test::OpenStores s;
  (void)audited_call(s.pool, "tool_slow", "ag", "{}", [] {
    // A sleep lasts at least the time asked for but may last longer on a busy machine, so only the
    // lower bound is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return ToolResult(ToolSuccess{"null", "returned 0"});
  });
  auto d = test::sqlite_cli(s.file(Domain::AgentAudit), "SELECT duration_ms FROM agent_audit");
  EXPECT_GE(std::stoll(d), 30);
}

TEST(AuditedCall, AnUnwritableLogNeverChangesTheAnswer) {
  storage::StorePool empty;  // nothing installed: every access is "not initialised"
  auto ok = audited_call(empty, "tool_b", "ag", "{}", [] { return ToolResult(ToolSuccess{"\"x\"", "returned x"}); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "\"x\"");
  auto bad = audited_call(empty, "tool_b", "ag", "{}", [] { return ToolResult(std::unexpected("nope")); });
  EXPECT_EQ(bad.error(), "nope");

  // A store whose table is gone: the insert fails, the answer stands.
  test::OpenStores s;
  // Drops the table from outside while the pool still has its store, so the failure comes at the
  // insert and not at the lookup of the store.
  test::sqlite_cli(s.file(Domain::AgentAudit), "DROP TABLE agent_audit");
  auto again = audited_call(s.pool, "tool_b", "ag", "{}", [] { return ToolResult(ToolSuccess{"1", "returned 1"}); });
  // With value_or an error shows up as a plain mismatch instead of an exception.
  EXPECT_EQ(again.value_or("<err>"), "1");
}

}  // namespace
}  // namespace halm::agent::tools
