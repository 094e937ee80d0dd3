/*
 * Samples the system signals and one stored setting in a loop, picks a mode and publishes it
 * twice: as an atomic byte for cheap reads and as a full record behind a shared mutex. evaluate
 * does one round, run repeats it, and spawn_indexer_supervisor puts run on its own thread through
 * a starter registered during static initialisation. indexer_set_mode writes the same byte from
 * outside. The byte and the record are written at separate moments, so a reader can briefly see a
 * new mode beside an older record.
 */
#include "search/indexer_supervisor.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/clock.h"
#include "common/metrics.h"
#include "common/threads.h"
#include "storage/init.h"

namespace halm::search {

namespace {

using storage::BatteryInfo;
using storage::PowerState;
using storage::SystemSignals;
using storage::ThermalState;

// The pause comes after each evaluation, so the real period is this plus the time the evaluation
// takes.
constexpr auto kInterval = std::chrono::seconds(5);

struct DecisionCell {
  std::shared_mutex mu;
  std::optional<IndexerDecision> value;
};
DecisionCell& decision_cell() {
  // Allocated once and not deleted: the supervisor thread has no end, and it may still lock this
  // mutex while the process destroys its statics.
  static auto* c = new DecisionCell();
  return *c;
}

// Numbers rise with heat so the gauge can be plotted, and -1 stands apart as unknown. The last
// return covers a value outside the enum.
double thermal_gauge(ThermalState t) {
  switch (t) {
    case ThermalState::Nominal: return 0;
    case ThermalState::Fair: return 1;
    case ThermalState::Serious: return 2;
    case ThermalState::Critical: return 3;
    case ThermalState::Unknown: return -1;
  }
  return -1;
}

double power_gauge(PowerState p) {
  switch (p) {
    case PowerState::OnAC: return 1;
    case PowerState::OnBattery: return 0;
    case PowerState::Unknown: return -1;
  }
  return -1;
}

}  // namespace

const char* indexer_mode_text(IndexerMode m) {
  switch (m) {
    case IndexerMode::Full: return "Full";
    case IndexerMode::Throttled: return "Throttled";
    case IndexerMode::Paused: return "Paused";
  }
  // A value outside the enum reads as Paused, the same fallback indexer_mode_from_byte uses.
  return "Paused";
}

IndexerMode indexer_mode_from_byte(std::uint8_t b) {
  if (b == 0) return IndexerMode::Full;
  if (b == 1) return IndexerMode::Throttled;
  return IndexerMode::Paused;
}

std::atomic<std::uint8_t>& indexer_mode() {
  // A function-local static exists from its first use, whatever order the program's other statics
  // are built in.
  static std::atomic<std::uint8_t> cell{0};
  return cell;
}

// Relaxed order is enough because no other data is published through this byte. The reason and
// signals travel under the mutex of the decision cell.
IndexerMode current_indexer_mode() { return indexer_mode_from_byte(indexer_mode().load(std::memory_order_relaxed)); }

void store_indexer_mode(IndexerMode m) { indexer_mode().store(static_cast<std::uint8_t>(m), std::memory_order_relaxed); }

std::optional<IndexerDecision> current_indexer_decision() {
  auto& c = decision_cell();
  std::shared_lock lk(c.mu);
  // The copy is made while the lock is held, so the caller can keep it across later evaluations.
  return c.value;
}

void serialize_indexer_mode_field(wire::ObjectWriter& w, std::string_view key, IndexerMode m) {
  w.field(key, indexer_mode_text(m));
}

std::string serialize_indexer_decision(const IndexerDecision& d) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    serialize_indexer_mode_field(o, "mode", d.mode);
    // Written raw so that the signals appear as a nested object and not as a quoted string.
    o.field_raw("signals", storage::write_system_signals(d.signals));
    o.field("reason", d.reason);
    o.field("evaluated_at", d.evaluated_at);
  });
}

std::string ipc_json_opt_indexer_decision(const std::optional<IndexerDecision>& d) {
  return d ? serialize_indexer_decision(*d) : "null";
}

// Rules that pause stand before rules that throttle, so the stricter mode wins when several match.
// On battery at 20 % with a Serious thermal state, the answer is Paused, not Throttled. Missing
// readings and Unknown states match no rule, so a machine that reports nothing runs at Full.
ModeChoice decide_indexer_mode(const SystemSignals& s, bool pause_on_battery_off) {
  const bool on_battery = s.battery.state == PowerState::OnBattery;
  if (s.thermal == ThermalState::Critical) return {IndexerMode::Paused, "Cooling down — thermal critical"};
  if (on_battery && !pause_on_battery_off)
    return {IndexerMode::Paused, "Paused on battery (turn off pause-on-battery in Settings to override)"};
  // A NaN compares false, so an unknown reading never triggers a rule.
  if (on_battery && s.battery.state_of_charge && *s.battery.state_of_charge < 0.3f)
    return {IndexerMode::Paused, "Paused — battery below 30 %"};
  if (s.thermal == ThermalState::Serious) return {IndexerMode::Throttled, "Throttling — laptop is running warm"};
  if (s.cpu_load.one_min_normalized && *s.cpu_load.one_min_normalized > 0.7f)
    return {IndexerMode::Throttled, "Throttling — system is under heavy load"};
  // The bound is strict: 29 idle seconds still throttle, 30 do not.
  if (s.idle.idle_seconds && *s.idle.idle_seconds < 30u)
    return {IndexerMode::Throttled, "Throttling — user is active"};
  return {IndexerMode::Full, "Idle conditions — indexing at full speed"};
}

// The comparison is exact, so "0", "True" and an empty value all count as switched off, while a
// missing key leaves pausing on.
bool pause_on_battery_switched_off(const std::optional<std::string>& value) {
  if (!value) return false;
  return !(*value == "1" || *value == "yes" || *value == "true");
}

storage::StorageResult<std::optional<std::string>> supervisor_meta_get(storage::Domain d, std::string_view key,
                                                                       storage::StorePool& p) {
  // Only a failed query is turned into no value. An error from with_conn itself still reaches the
  // caller.
  return p.with_conn(d, [&](sql::Db& db) -> storage::StorageResult<std::optional<std::string>> {
    auto v = db.query_text("SELECT value FROM meta WHERE key = ?1", key);
    if (!v) return std::optional<std::string>{};  // a failed read counts as no value
    return std::move(*v);
  });
}

SupervisorEnv default_supervisor_env() {
  // The three functions start out empty, and calling an empty std::function throws, so an
  // environment built by hand must fill in each one that evaluate and run use.
  SupervisorEnv env;
  env.signals = [] { return storage::read_system_signals(); };
  env.now_ms = [] { return clock::now_ms(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

IndexerDecision IndexerSupervisor::evaluate() {
  SystemSignals s = env_.signals();
  auto setting = supervisor_meta_get(storage::Domain::Photos, "policy.pause_on_battery", *env_.pool);
  // If the store cannot be reached, the setting counts as not switched off and indexing goes on
  // pausing on battery.
  const bool off = setting ? pause_on_battery_switched_off(*setting) : false;
  const ModeChoice choice = decide_indexer_mode(s, off);
  const std::int64_t at = env_.now_ms();
  store_indexer_mode(choice.mode);

  metrics::gauge("supervisor.mode", static_cast<double>(static_cast<std::uint8_t>(choice.mode)));
  // Optional readings are sent only when present, so no invented number enters the metrics.
  if (s.battery.state_of_charge) metrics::gauge("system.battery.soc", *s.battery.state_of_charge);
  metrics::gauge("system.battery.on_ac", power_gauge(s.battery.state));
  if (s.idle.idle_seconds) metrics::gauge("system.idle_seconds", static_cast<double>(*s.idle.idle_seconds));
  metrics::gauge("system.thermal", thermal_gauge(s.thermal));
  if (s.cpu_load.one_min_normalized) metrics::gauge("system.cpu_load_norm", *s.cpu_load.one_min_normalized);
  // A change is counted against the previous evaluation's own choice; a mode
  // the page forced in between is not the supervisor's change.
  if (previous_ && *previous_ != choice.mode) metrics::counter("supervisor.mode_change", 1);
  // Kept without a lock, so one supervisor object must not be evaluated from two threads at once.
  // It is empty before the first round, which therefore counts no change.
  previous_ = choice.mode;

  IndexerDecision d{choice.mode, s, choice.reason, at};
  {
    auto& c = decision_cell();
    std::unique_lock lk(c.mu);
    c.value = d;
  }
  return d;
}

void IndexerSupervisor::run() {
  for (;;) {
    // Evaluating before sleeping gives workers a real decision at start instead of after the first
    // interval.
    evaluate();
    env_.sleep(kInterval);
  }
}

void spawn_indexer_supervisor() {
  static std::once_flag once;
  // If the callable throws, call_once leaves the flag unset and a later call tries again.
  std::call_once(once, [] {
    try {
      spawn_named("halm-indexer-supervisor", [] { IndexerSupervisor(default_supervisor_env()).run(); });
    } catch (const std::system_error&) {
      throw std::runtime_error("supervisor spawn");
    }
  });
}

// Names must be lower case, and an unknown one leaves the mode as it was. The decision record is
// not touched, so it still shows the supervisor's last choice while the override holds.
std::expected<void, std::string> indexer_set_mode(std::string_view mode) {
  if (mode == "full") store_indexer_mode(IndexerMode::Full);
  else if (mode == "throttled") store_indexer_mode(IndexerMode::Throttled);
  else if (mode == "paused") store_indexer_mode(IndexerMode::Paused);
  else return std::unexpected("unknown mode: " + std::string(mode));
  return {};
}

namespace {
// Started by storage initialisation before the embedding worker.
const bool kRegistered = [] {
  storage::add_worker_starter("indexer supervisor", 30, [] { spawn_indexer_supervisor(); });
  return true;
}();
}  // namespace

}  // namespace halm::search
