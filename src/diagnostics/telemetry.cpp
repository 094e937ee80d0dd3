/*
 * Copies the in-memory metrics registry into the table telemetry_samples and reads that history
 * back. One background thread sleeps, snapshots the registry, and then decides whether old rows
 * are due for pruning; its prune time is held by the loop itself. Stored reads and writes go
 * through the agent-audit domain of the pool, while snapshot_json reads the live registry and
 * touches no store. start_snapshotter has to run first for the thread to have a registry to copy.
 */
#include "diagnostics/telemetry.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/hostlog.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "common/threads.h"

namespace halm::diagnostics::telemetry {

namespace {

constexpr const char* kInsertSample =
    "INSERT INTO telemetry_samples(ts, kind, name, value_num, value_json) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kPrune = "DELETE FROM telemetry_samples WHERE ts < ?1";
// Both read queries take their column list from the row mapper that later decodes them, so columns
// and decoding stay in step when a mapper changes.
const std::string kListMetrics =
    "SELECT DISTINCT " + metric_name_row().select_list() + " FROM telemetry_samples WHERE ts >= ?1 ORDER BY name";
const std::string kSeries = "SELECT " + telemetry_point_row().select_list() +
                            " FROM telemetry_samples WHERE name = ?1 AND ts >= ?2 ORDER BY ts ASC LIMIT ?3";

storage::StorageError sqlite_error(std::string_view, const sql::Error& e) { return storage::StorageError(e); }

// One prepared statement serves every metric of a snapshot. It is reset first because SQLite
// refuses new bindings on a statement that has run and was not reset. Parameter 5 is NULL for
// counters and gauges, and holds the summary JSON for histograms.
sql::Result<void> insert_sample(sql::Stmt& st, std::int64_t ts, const char* kind, const std::string& name, double value,
                                const std::string* json) {
  st.reset();
  if (auto b = st.bind_all(ts, kind, name, value); !b) return b;
  if (auto b = json ? st.bind(5, *json) : st.bind(5, nullptr); !b) return b;
  return st.run();
}

}  // namespace

storage::StorageResult<void> write_snapshot(storage::StorePool& pool, const TelemetryRegistry& registry,
                                            std::int64_t ts) {
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) -> storage::StorageResult<void> {
    return sql::with_transaction(
        db,
        [&]() -> storage::StorageResult<void> {
          // The read callback returns nothing, so this variable carries its outcome out to the
          // transaction. It starts as success, so an empty registry is a successful snapshot
          // without rows; the first failed insert ends the copying.
          sql::Result<void> result;
          registry.read([&](const TelemetryRegistry::Maps& m) {
            auto st = db.prepare(kInsertSample);
            if (!st) {
              result = std::unexpected(std::move(st).error());
              return;
            }
            for (const auto& [name, cell] : m.counters) {
              result = insert_sample(*st, ts, "counter", name,
                                     static_cast<double>(cell->value.load(std::memory_order_relaxed)), nullptr);
              if (!result) return;
            }
            for (const auto& [name, cell] : m.gauges) {
              result = insert_sample(*st, ts, "gauge", name, GaugeHandle(cell).value(), nullptr);
              if (!result) return;
            }
            for (const auto& [name, cell] : m.histograms) {
              // A histogram without a summary gets no row in this snapshot. Otherwise the median
              // goes into value_num, which lets it be read as a series like a counter or gauge,
              // and the whole summary goes into value_json.
              auto s = cell->summary();
              if (!s) continue;
              const std::string json = metric_summary_json(*s);
              result = insert_sample(*st, ts, "histogram", name, s->p50, &json);
              if (!result) return;
            }
          });
          return result;
        },
        sqlite_error);
  });
}

storage::StorageResult<std::int64_t> prune(storage::StorePool& pool, std::int64_t now) {
  // With now = 2,592,000,500 the cutoff is 500: a sample at 499 is deleted and one at 500 stays.
  const std::int64_t cutoff = now - kRetentionMs;
  return pool.with_conn(storage::Domain::AgentAudit,
                        [&](sql::Db& db) { return db.execute(kPrune, cutoff); });
}

void snapshot_pass(storage::StorePool& pool, std::int64_t& last_prune) {
  // Without a registry the snapshot is skipped, but the prune below still takes its turn. A failed
  // snapshot is logged and does not stop the prune either.
  if (auto reg = existing_registry()) {
    if (auto r = write_snapshot(pool, *reg, clock::now_ms()); !r)
      hostlog::write_line("[halm:telemetry] snapshot failed: " + r.error().log_text());
  }
  const std::int64_t t = clock::now_ms();
  // The comparison is strict: after a prune at 1,000,000 a pass at 4,600,000 does nothing, and one
  // at 4,630,000 prunes. The loop starts last_prune at 0, so its first pass prunes.
  if (t - last_prune > kPruneCheckMs) {
    if (auto r = prune(pool, clock::now_ms()); !r)
      hostlog::write_line("[halm:telemetry] prune failed: " + r.error().log_text());
    last_prune = t;  // a failed prune waits for the next hour too
  }
}

void start_snapshotter() {
  auto reg = ensure_registry();
  metrics::install(reg);  // a recorder already there stays; this registry then stays empty
  static std::once_flag once;
  // If spawning throws, call_once leaves the flag unset and a later call tries again.
  std::call_once(once, [] {
    spawn_named("halm-telemetry-snap", [] {
      std::int64_t last_prune = 0;
      for (;;) {
        // Sleeping comes first, so nothing is written at start-up, and the real interval is the
        // period plus the time the pass takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(kSnapshotPeriodMs));
        snapshot_pass(storage::pool(), last_prune);
      }
    });
  });
}

storage::StorageResult<std::vector<MetricName>> list_metrics(storage::StorePool& pool, std::int64_t since_ms) {
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) {
    return sql::query_all(db, kListMetrics, metric_name_row(), since_ms);
  });
}

storage::StorageResult<std::vector<TelemetryPoint>> series(storage::StorePool& pool, const std::string& name,
                                                           std::int64_t since_ms, std::optional<std::int64_t> limit) {
  // A limit of 0 or -5 becomes 1 and 50,000 becomes 10,000; SQLite would read a negative LIMIT as
  // no limit. As rows are sorted oldest first, the limit cuts off the newest: of 800 matching
  // samples the default returns the first 500.
  const std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, kSeriesMaxLimit) : kSeriesDefaultLimit;
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) {
    return sql::query_all(db, kSeries, telemetry_point_row(), name, since_ms, n);
  });
}

std::expected<std::string, std::string> snapshot_json(const TelemetryRegistry* registry, std::int64_t ts) {
  std::string out;
  wire::ObjectWriter o(out);
  o.field("ts", ts);
  // The three empty maps keep the answer's shape the same for the page whether or not a registry
  // exists.
  if (!registry) {
    o.field_raw("counters", "{}").field_raw("gauges", "{}").field_raw("histograms", "{}");
    o.end();
    return out;
  }
  if (registry->broken()) return std::unexpected(std::string("registry mutex poisoned"));
  registry->read([&](const TelemetryRegistry::Maps& m) {
    {
      // The inner blocks end one nested object before the next is opened on the same output
      // string.
      auto c = o.object("counters");
      for (const auto& [name, cell] : m.counters) c.field(name, cell->value.load(std::memory_order_relaxed));
    }
    {
      auto g = o.object("gauges");
      for (const auto& [name, cell] : m.gauges) g.field(name, GaugeHandle(cell).value());  // NaN, ±inf: null
    }
    auto h = o.object("histograms");
    for (const auto& [name, cell] : m.histograms)
      if (auto s = cell->summary()) h.field_raw(name, metric_summary_json(*s));
  });
  o.end();
  return out;
}

}  // namespace halm::diagnostics::telemetry
