// Telemetry history: every metric of the registry copied into the agent-audit
// store every 30 seconds, samples older than 30 days pruned about hourly, and
// the reads of the telemetry commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/metrics_registry.h"
#include "diagnostics/records.h"
#include "storage/registry.h"

namespace halm::diagnostics::telemetry {

inline constexpr std::int64_t kSnapshotPeriodMs = 30'000;
inline constexpr std::int64_t kPruneCheckMs = 3'600'000;
inline constexpr std::int64_t kRetentionMs = 2'592'000'000;
inline constexpr std::int64_t kSeriesDefaultLimit = 500;
inline constexpr std::int64_t kSeriesMaxLimit = 10'000;

// Creates the registry, installs it as the metrics recorder when the slot is
// empty, and starts the thread "halm-telemetry-snap" once per process.
// Throws when the thread cannot be started.
void start_snapshotter();

// All metrics at one time `ts` in one transaction: every row or none.
storage::StorageResult<void> write_snapshot(storage::StorePool& pool, const TelemetryRegistry& registry,
                                            std::int64_t ts);
// Deletes samples strictly older than now - 30 days; answers how many.
storage::StorageResult<std::int64_t> prune(storage::StorePool& pool, std::int64_t now);
// One turn of the snapshot loop after its sleep: snapshot, then a prune when
// more than an hour passed since the last one (last_prune is updated).
void snapshot_pass(storage::StorePool& pool, std::int64_t& last_prune);

storage::StorageResult<std::vector<MetricName>> list_metrics(storage::StorePool& pool, std::int64_t since_ms);
// Oldest first from since_ms; limit none = 500, else clamped to 1..10000.
storage::StorageResult<std::vector<TelemetryPoint>> series(storage::StorePool& pool, const std::string& name,
                                                           std::int64_t since_ms, std::optional<std::int64_t> limit);
// {"ts","counters","gauges","histograms"} of the live registry (empty maps
// without one); "registry mutex poisoned" when its lock is broken.
std::expected<std::string, std::string> snapshot_json(const TelemetryRegistry* registry, std::int64_t ts);

}  // namespace halm::diagnostics::telemetry
