// The indexer supervisor: every 5 seconds the machine's power, heat, load and
// idle time (and the pause-on-battery setting) choose how hard background
// indexing may work. Workers read the one-byte mode before every batch:
//
//   switch (search::current_indexer_mode()) { case IndexerMode::Full: ... }
//   auto d = search::current_indexer_decision();   // the whole record, or none yet
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "storage/registry.h"
#include "storage/system_info.h"

namespace halm::search {

enum class IndexerMode : std::uint8_t { Full = 0, Throttled = 1, Paused = 2 };

// "Full", "Throttled", "Paused".
const char* indexer_mode_text(IndexerMode m);
// 0 Full, 1 Throttled, anything else Paused.
IndexerMode indexer_mode_from_byte(std::uint8_t b);

// The process-wide mode cell: starts at 0 (Full); plain one-byte loads and stores.
std::atomic<std::uint8_t>& indexer_mode();
IndexerMode current_indexer_mode();
void store_indexer_mode(IndexerMode m);

struct IndexerDecision {
  IndexerMode mode = IndexerMode::Full;
  storage::SystemSignals signals;
  std::string reason;
  std::int64_t evaluated_at = 0;
};

// A copy of the supervisor's latest decision; none before its first evaluation.
std::optional<IndexerDecision> current_indexer_decision();
// The same record under the name of the cell that holds it.
inline std::optional<IndexerDecision> latest_indexer_decision() { return current_indexer_decision(); }

// key : "Full" | "Throttled" | "Paused" inside an object being written.
void serialize_indexer_mode_field(wire::ObjectWriter& w, std::string_view key, IndexerMode m);
// {"mode":...,"signals":{...},"reason":"...","evaluated_at":N}
std::string serialize_indexer_decision(const IndexerDecision& d);
// "null" or the decision's JSON form.
std::string ipc_json_opt_indexer_decision(const std::optional<IndexerDecision>& d);

// The decision table, first matching rule wins.
struct ModeChoice {
  IndexerMode mode;
  const char* reason;
};
ModeChoice decide_indexer_mode(const storage::SystemSignals& s, bool pause_on_battery_off);
// Pause-on-battery is off only when the key exists and is not exactly "1", "yes" or "true".
bool pause_on_battery_switched_off(const std::optional<std::string>& value);

// The meta value of the key in a store; none for a missing row or a failed read.
storage::StorageResult<std::optional<std::string>> supervisor_meta_get(storage::Domain d, std::string_view key,
                                                                       storage::StorePool& p = storage::pool());

// What an evaluation reads and where it sleeps; the real machine by default.
struct SupervisorEnv {
  storage::StorePool* pool = &storage::pool();
  std::function<storage::SystemSignals()> signals;
  std::function<std::int64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
};
SupervisorEnv default_supervisor_env();

class IndexerSupervisor {
 public:
  explicit IndexerSupervisor(SupervisorEnv env) : env_(std::move(env)) {}
  // One evaluation: signals, setting, rule, mode cell, gauges, record.
  IndexerDecision evaluate();
  [[noreturn]] void run();

 private:
  SupervisorEnv env_;
  std::optional<IndexerMode> previous_;
};

// Starts "halm-indexer-supervisor" once per process.
void spawn_indexer_supervisor();

// The page's override until the next evaluation: "full", "throttled" or "paused".
std::expected<void, std::string> indexer_set_mode(std::string_view mode);

}  // namespace halm::search
