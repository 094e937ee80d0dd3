// The indexer supervisor's decision table at its boundaries, the published
// record, the page's override and the change counter.
#include <gtest/gtest.h>

#include <cmath>

#include "search/indexer_supervisor.h"
#include "search_test_util.h"
#include "storage/meta.h"

namespace halm::search_test {
namespace {

using search::IndexerMode;
using storage::PowerState;
using storage::SystemSignals;
using storage::ThermalState;

// An empty optional stands for a reading that could not be had, which the rules must treat
// differently from a low or zero value.
SystemSignals sig(PowerState p, std::optional<float> soc, std::optional<std::uint64_t> idle, ThermalState t,
                  std::optional<float> load) {
  SystemSignals s;
  s.battery.state = p;
  s.battery.state_of_charge = soc;
  s.idle.idle_seconds = idle;
  s.thermal = t;
  s.cpu_load.one_min_normalized = load;
  return s;
}

TEST(SupervisorRules, FirstMatchingRuleDecides) {
  const auto AC = PowerState::OnAC, BAT = PowerState::OnBattery, UNK = PowerState::Unknown;
  const auto N = ThermalState::Nominal, U = ThermalState::Unknown;
  const float nan = std::nanf("");
  struct Case {
    SystemSignals s;
    // True when the pause-on-battery setting has been switched off; passed as the second argument
    // of the decision.
    bool off;
    IndexerMode mode;
    const char* reason;
  };
  // Thresholds are tested on both sides. On battery, a charge of 0.25 pauses and 0.3 does not; a
  // load of 0.71 throttles and 0.7 does not; 29 idle seconds count as an active user and 30 do
  // not. A missing or NaN charge does not trigger the low-battery pause, and with the power state
  // unknown even a charge of 0.1 is ignored.
  const std::vector<Case> table = {
      {sig(AC, {}, 100, ThermalState::Critical, 0.1f), false, IndexerMode::Paused, "Cooling down — thermal critical"},
      {sig(BAT, 0.9f, 100, N, 0.1f), false, IndexerMode::Paused,
       "Paused on battery (turn off pause-on-battery in Settings to override)"},
      {sig(BAT, 0.25f, 100, N, 0.1f), true, IndexerMode::Paused, "Paused — battery below 30 %"},
      {sig(BAT, 0.3f, 100, N, 0.1f), true, IndexerMode::Full, "Idle conditions — indexing at full speed"},
      {sig(BAT, {}, 100, N, 0.1f), true, IndexerMode::Full, "Idle conditions — indexing at full speed"},
      {sig(BAT, nan, 100, N, 0.1f), true, IndexerMode::Full, "Idle conditions — indexing at full speed"},
      {sig(AC, {}, 100, ThermalState::Serious, 0.1f), false, IndexerMode::Throttled, "Throttling — laptop is running warm"},
      {sig(AC, {}, 100, U, 0.71f), false, IndexerMode::Throttled, "Throttling — system is under heavy load"},
      {sig(AC, {}, 100, U, 0.7f), false, IndexerMode::Full, "Idle conditions — indexing at full speed"},
      {sig(AC, {}, 29, U, 0.7f), false, IndexerMode::Throttled, "Throttling — user is active"},
      {sig(AC, {}, 30, U, 0.7f), false, IndexerMode::Full, "Idle conditions — indexing at full speed"},
      {sig(AC, {}, {}, U, {}), false, IndexerMode::Full, "Idle conditions — indexing at full speed"},
      {sig(UNK, 0.1f, 100, U, 0.1f), false, IndexerMode::Full, "Idle conditions — indexing at full speed"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto c = search::decide_indexer_mode(table[i].s, table[i].off);
    EXPECT_EQ(c.mode, table[i].mode) << "row " << i;
    // Compares the characters, since equal literals in two places need not share an address.
    EXPECT_STREQ(c.reason, table[i].reason) << "row " << i;
  }
}

TEST(SupervisorRules, PauseOnBatterySetting) {
  EXPECT_FALSE(search::pause_on_battery_switched_off(std::nullopt));
  // Matching is case-sensitive: "true" keeps the pause, while "TRUE" switches it off. An empty
  // string also switches it off, unlike an absent setting.
  for (const char* on : {"1", "yes", "true"}) EXPECT_FALSE(search::pause_on_battery_switched_off(std::string(on)));
  for (const char* off : {"TRUE", "false", "0", "no", ""}) EXPECT_TRUE(search::pause_on_battery_switched_off(std::string(off)));
}

TEST(SupervisorRules, ModeBytes) {
  EXPECT_EQ(search::indexer_mode_from_byte(0), IndexerMode::Full);
  EXPECT_EQ(search::indexer_mode_from_byte(1), IndexerMode::Throttled);
  // Byte 2 is Paused, and larger values with no mode of their own also read as Paused, so an
  // unexpected byte stops indexing instead of letting it run.
  for (std::uint8_t b : {2, 3, 200}) EXPECT_EQ(search::indexer_mode_from_byte(b), IndexerMode::Paused);
}

// Everything below touches the process-wide mode cell and record, so it runs
// as one test.
TEST(IndexerSupervisor, EvaluationsPublishModeRecordAndOverride) {
  test::OpenStores s;
  SystemSignals now = sig(PowerState::OnBattery, 0.5f, 100, ThermalState::Unknown, 0.2f);
  std::int64_t clock = 1'000;
  search::SupervisorEnv env;
  env.pool = &s.pool;
  // The lambdas capture by reference, so assigning clock later changes the time the supervisor
  // sees, and both variables must outlive it.
  env.signals = [&] { return now; };
  env.now_ms = [&] { return clock; };
  env.sleep = [](std::chrono::milliseconds) {};
  search::IndexerSupervisor sup(env);
  auto& counts = recorder();
  // The recorder is shared by the whole test process and its counters accumulate, so later checks
  // compare against this starting value.
  const auto changes = counts.counter("supervisor.mode_change");

  EXPECT_EQ(search::ipc_json_opt_indexer_decision(std::nullopt), "null");
  auto d = sup.evaluate();
  // The gauge carries the mode as its byte, 2 for Paused. A thermal state of Unknown is reported
  // as -1.
  EXPECT_EQ(counts.gauge("supervisor.mode"), 2.0);
  EXPECT_EQ(counts.gauge("system.battery.on_ac"), 0.0);
  EXPECT_EQ(counts.gauge("system.battery.soc"), 0.5);
  EXPECT_EQ(counts.gauge("system.thermal"), -1.0);
  EXPECT_EQ(counts.counter("supervisor.mode_change"), changes);  // nothing to compare with yet
  EXPECT_EQ(d.mode, IndexerMode::Paused);  // setting absent: pause on battery
  EXPECT_EQ(search::current_indexer_mode(), IndexerMode::Paused);
  EXPECT_EQ(search::indexer_mode().load(), 2);
  auto rec = search::current_indexer_decision();
  ASSERT_TRUE(rec);
  // Charge and load are floats and must print in their short form, 0.2 and not the longer digits
  // of the widened value. The time comes from the fake clock.
  EXPECT_EQ(search::serialize_indexer_decision(*rec),
            "{\"mode\":\"Paused\",\"signals\":{\"battery\":{\"state\":\"OnBattery\",\"state_of_charge\":0.5},"
            "\"idle\":{\"idle_seconds\":100},\"thermal\":\"Unknown\",\"cpu_load\":{\"one_min_normalized\":0.2}},"
            "\"reason\":\"Paused on battery (turn off pause-on-battery in Settings to override)\",\"evaluated_at\":1000}");

  // "TRUE" counts as switched off, so the same battery signals, with a charge of 0.5 above the 0.3
  // limit, now give Full.
  ASSERT_TRUE(storage::meta_set(s.pool, "photos", "policy.pause_on_battery", "TRUE"));
  clock = 6'000;
  d = sup.evaluate();
  EXPECT_EQ(d.mode, IndexerMode::Full);
  EXPECT_EQ(search::current_indexer_decision()->evaluated_at, 6'000);
  EXPECT_EQ(counts.counter("supervisor.mode_change"), changes + 1);

  // The page's override holds until the next evaluation, and the record keeps
  // the supervisor's own decision.
  EXPECT_TRUE(search::indexer_set_mode("throttled"));
  EXPECT_EQ(search::current_indexer_mode(), IndexerMode::Throttled);
  EXPECT_EQ(search::current_indexer_decision()->mode, IndexerMode::Full);
  // Override names are lower case. The capitalised spelling used in the record is refused, and a
  // refusal leaves the current mode as it was.
  auto bad = search::indexer_set_mode("Paused");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown mode: Paused");
  EXPECT_EQ(search::current_indexer_mode(), IndexerMode::Throttled);
  // Evaluating again puts back Full. The change counter compares with the supervisor's previous
  // decision, also Full, and not with the mode cell that the override had set to Throttled.
  sup.evaluate();
  EXPECT_EQ(search::current_indexer_mode(), IndexerMode::Full);
  // The override in between is not the supervisor's change.
  EXPECT_EQ(counts.counter("supervisor.mode_change"), changes + 1);
  EXPECT_TRUE(search::indexer_set_mode("paused"));
  EXPECT_EQ(search::current_indexer_mode(), IndexerMode::Paused);
  EXPECT_TRUE(search::indexer_set_mode("full"));

  // Without a reachable store the setting counts as absent (pause stays on).
  storage::StorePool empty;
  env.pool = &empty;
  search::IndexerSupervisor cut_off(env);
  // The setting saved above lives in the other pool, so it cannot be seen here and the battery
  // signals lead to a pause again.
  EXPECT_EQ(cut_off.evaluate().mode, IndexerMode::Paused);
  EXPECT_FALSE(search::supervisor_meta_get(storage::Domain::Photos, "policy.pause_on_battery", empty));
}

TEST(IndexerSupervisor, SerialisesTheModeField) {
  std::string out;
  {
    // The inner scope ends the writer's life before the check, because the closing brace of the
    // object is written when the writer is destroyed.
    wire::ObjectWriter w(out);
    search::serialize_indexer_mode_field(w, "mode", IndexerMode::Throttled);
    search::serialize_indexer_mode_field(w, "other", IndexerMode::Full);
  }
  EXPECT_EQ(out, "{\"mode\":\"Throttled\",\"other\":\"Full\"}");
}

}  // namespace
}  // namespace halm::search_test
