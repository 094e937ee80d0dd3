/*
 * Holds the index and packs schemas as ordered rungs and brings a store up to the top rung of its
 * ladder. A table with one slot per domain maps each store to the function that yields its ladder;
 * other libraries fill their slots through register_ladder. Migration creates the meta table,
 * reads the rung reached from it, and then runs each higher rung in a transaction of its own, so
 * an interrupted run resumes after the last rung that committed.
 */
#include "storage/migrations.h"

#include <fmt/format.h>

#include <array>

#include "common/clock.h"
#include "common/try.h"
#include "storage/packs_schema.h"

namespace halm::storage {

namespace {

// ---- index

constexpr std::string_view kIndex2 = R"sql(
CREATE TABLE IF NOT EXISTS watched_dirs (
  id INTEGER PRIMARY KEY,
  domain TEXT NOT NULL,
  abspath TEXT NOT NULL,
  label TEXT,
  added_at INTEGER NOT NULL,
  removed_at INTEGER,
  last_scanned INTEGER,
  UNIQUE (domain, abspath)
);
CREATE INDEX IF NOT EXISTS idx_watched_dirs_domain ON watched_dirs (domain) WHERE removed_at IS NULL;
)sql";

const MigrationStep kIndexLadder[] = {
    kMetaRung,
    {2, "Phase 1: watched_dirs", kIndex2},
};
// Rungs must stand in ascending order: migrate_with takes the last entry as the top and moves the
// stamp forward with each rung it runs.
const MigrationStep kPacksLadder[] = {
    kMetaRung,
    {2, "P2: packs + workspaces (docs/PLAN-per-pack-sqlite.md §1)", kPacksSchemaV2},
    {3, "P2b: workspaces.schema_version + workspaces.current_pack_id", kPacksSchemaV3},
    {4, "S1: workspaces.trail (the workspace-subject import/export trail)", kPacksSchemaV4},
    {5, "C1 (Option C, Lane 1a): packs CAS/tombstone/schema columns + pack_effects ledger", kPacksSchemaV5},
    {6,
     "S-A (Option C, Lane 2 / PR-2): workspaces.revision + lineage_floor + pack_effects FK ON UPDATE CASCADE ON "
     "DELETE RESTRICT",
     kPacksSchemaV6},
    {7, "row 6 (PR-1): pack_leases — the per-pack lease row the sealed door fences on (the fifth protected table)",
     kPacksSchemaV7},
};

std::span<const MigrationStep> index_ladder() { return kIndexLadder; }
std::span<const MigrationStep> packs_ladder() { return kPacksLadder; }

// The ladder of each domain, by its number: the stores of this library from
// the start, the others as their owners register them (before main; a
// function-local static, so it is built before the first registration).
std::array<LadderSource, kAllDomains.size()>& ladder_sources() {
  // Slots nobody registers stay null, and ladder_for answers an empty span for them.
  static std::array<LadderSource, kAllDomains.size()> sources = [] {
    std::array<LadderSource, kAllDomains.size()> s{};
    s[static_cast<std::size_t>(Domain::Index)] = index_ladder;
    s[static_cast<std::size_t>(Domain::Packs)] = packs_ladder;
    return s;
  }();
  return sources;
}

}  // namespace

// The range is tested after each digit, so the 64-bit sum cannot wrap: 4294967295 parses,
// 4294967296 does not. One leading plus is dropped; a plus on its own answers none.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A second registration for the same domain replaces the first.
void register_ladder(Domain d, LadderSource source) { ladder_sources()[static_cast<std::size_t>(d)] = source; }

std::span<const MigrationStep> ladder_for(Domain d) {
  if (LadderSource source = ladder_sources()[static_cast<std::size_t>(d)]) return source();
  return {};
}

StorageResult<void> migrate(sql::Db& db, Domain d) { return migrate_with(db, ladder_for(d)); }

StorageResult<void> migrate_with(sql::Db& db, std::span<const MigrationStep> ladder) {
  // The table must exist before the stamp is read, or the query would fail on a new file. Running
  // it on every start, and again as rung 1, changes nothing once the table is there.
  HALM_TRY_VOID(db.exec(kMetaSql));
  std::uint32_t current = 0;
  {
    auto v = HALM_TRY(db.query_text("SELECT value FROM meta WHERE key = 'schema_version'"));
    if (v) {
      // A stamp that is not a rung number must not read as 0: replaying the
      // ladder from rung 1 would drop and recreate tables that hold data.
      auto n = parse_u32_decimal(*v);
      if (!n) return std::unexpected(StorageError::internal("meta.schema_version is not a rung number: " + *v));
      current = *n;
    }
  }
  // A store stamped above the top rung is also left as it is, without an error.
  if (ladder.empty() || current >= ladder.back().version) return {};
  for (const MigrationStep& step : ladder) {
    // A packs store stamped 5 runs rungs 6 and 7; a new one has no stamp, counts as 0 and runs all
    // seven.
    if (step.version <= current) continue;
    // The rung and its stamp commit together; any failure leaves neither.
    HALM_TRY_VOID(sql::with_transaction(
        db,
        [&]() -> StorageResult<void> {
          if (auto r = db.exec(step.sql); !r)
            return std::unexpected(
                StorageError::migration(step.version, fmt::format("{}: {}", step.label, r.error().message)));
          HALM_TRY_VOID(db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', ?1)",
                                        std::to_string(step.version)));
          HALM_TRY_VOID(db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES ('migrated_at', ?1)",
                                        std::to_string(clock::now_ms())));
          return {};
        },
        [](std::string_view, const sql::Error& e) { return StorageError(e); }, "BEGIN"));
  }
  return {};
}

}  // namespace halm::storage
