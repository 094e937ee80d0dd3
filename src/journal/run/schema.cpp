/*
 * Creates the run journal's tables and indexes and adds the declaration columns to a journal_runs
 * table that lacks them. The migration runs a first batch of tables, then the column additions,
 * then a second batch, and stops at the first error. It can be repeated on an up-to-date database,
 * because the batches use IF NOT EXISTS and each column is looked up before it is added. It opens
 * no transaction itself, so steps done before a failure stay in place unless the caller has one
 * open.
 */
#include "journal/run/schema.h"

#include <string_view>

namespace halm::journal::run {

namespace {

// IF NOT EXISTS leaves an existing table as it is, so editing a column here reaches new databases
// alone; existing ones need an ALTER step. SQLite treats NULLs in a unique key as distinct, so the
// UNIQUE on journal_nodes does not bind rows without a pack_id. The partial index on
// (owner_run_id, op_id, plan_version) closes that gap, and rows without an op_id stay
// unrestricted. The partial index on attempts likewise allows a tool_call_id once per by_run_id.
// No foreign keys are declared, so deleting a run leaves its nodes, attempts and outputs behind.
constexpr std::string_view kFirstBatch =
    "CREATE TABLE IF NOT EXISTS journal_runs ("
    " run_id TEXT PRIMARY KEY,"
    " pack_id TEXT,"
    " owner_run_id TEXT NOT NULL,"
    " relation_kind TEXT NOT NULL,"
    " relation_run_id TEXT,"
    " relation_node_id TEXT,"
    " relation_ask_id TEXT,"
    " door TEXT NOT NULL,"
    " trigger TEXT NOT NULL,"
    " surface TEXT NOT NULL,"
    " agent_id TEXT,"
    " schedule_id TEXT,"
    " parent_run_id TEXT,"
    " parent_node_id TEXT,"
    " plan_version TEXT NOT NULL,"
    " op_path_prefix TEXT NOT NULL DEFAULT '',"
    " manifest_hash TEXT,"
    " manifest_schema_version INTEGER,"
    " status TEXT NOT NULL,"
    " error_class TEXT,"
    " started_ms INTEGER NOT NULL,"
    " terminal_ms INTEGER,"
    " tokens_in INTEGER,"
    " tokens_out INTEGER,"
    " cache_read INTEGER,"
    " cache_write INTEGER,"
    " rounds INTEGER,"
    " attempts INTEGER,"
    " elapsed_ms INTEGER,"
    " created_ms INTEGER NOT NULL,"
    " updated_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_journal_runs_pack ON journal_runs(pack_id, created_ms);"
    "CREATE INDEX IF NOT EXISTS idx_journal_runs_owner ON journal_runs(owner_run_id);"
    "CREATE TABLE IF NOT EXISTS journal_nodes ("
    " run_id TEXT NOT NULL,"
    " node_id TEXT NOT NULL,"
    " pack_id TEXT,"
    " owner_run_id TEXT NOT NULL,"
    " op_id TEXT,"
    " plan_version TEXT NOT NULL,"
    " effect_key TEXT,"
    " kind TEXT NOT NULL,"
    " target_kind TEXT,"
    " target_id TEXT,"
    " base_revision INTEGER,"
    " observed_revision INTEGER,"
    " remote_op_id TEXT,"
    " content_blob_hash TEXT,"
    " content_schema_version INTEGER,"
    " state TEXT NOT NULL,"
    " error_class TEXT,"
    " attempt_count INTEGER NOT NULL DEFAULT 0,"
    " reconcile_count INTEGER NOT NULL DEFAULT 0,"
    " receipt TEXT,"
    " prepared_ms INTEGER,"
    " committing_ms INTEGER,"
    " terminal_ms INTEGER,"
    " created_ms INTEGER NOT NULL,"
    " updated_ms INTEGER NOT NULL,"
    " PRIMARY KEY (run_id, node_id),"
    " UNIQUE (pack_id, owner_run_id, op_id, plan_version));"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_journal_nodes_slot_version"
    " ON journal_nodes(owner_run_id, op_id, plan_version) WHERE op_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_journal_nodes_slot ON journal_nodes(pack_id, owner_run_id, op_id);"
    "CREATE INDEX IF NOT EXISTS idx_journal_nodes_state ON journal_nodes(state);"
    "CREATE INDEX IF NOT EXISTS idx_journal_nodes_pack_node ON journal_nodes(pack_id, node_id);"
    "CREATE TABLE IF NOT EXISTS journal_attempts ("
    " pack_id TEXT,"
    " run_id TEXT NOT NULL,"
    " node_id TEXT NOT NULL,"
    " attempt_no INTEGER NOT NULL,"
    " by_run_id TEXT NOT NULL,"
    " tool_call_id TEXT,"
    " kind TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER,"
    " input_blob_hash TEXT,"
    " input_schema_version INTEGER,"
    " result_blob_hash TEXT,"
    " result_schema_version INTEGER,"
    " receipt_blob_hash TEXT,"
    " error_class TEXT,"
    " effect_may_have_committed INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (run_id, node_id, attempt_no));"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_journal_attempts_call"
    " ON journal_attempts(by_run_id, tool_call_id) WHERE tool_call_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_journal_attempts_by_run ON journal_attempts(by_run_id);"
    "CREATE TABLE IF NOT EXISTS journal_outputs ("
    " pack_id TEXT,"
    " run_id TEXT NOT NULL,"
    " seq INTEGER NOT NULL,"
    " output_kind TEXT NOT NULL,"
    " node_id TEXT,"
    " attempt_no INTEGER,"
    " tool_call_id TEXT,"
    " name TEXT NOT NULL,"
    " blob_hash TEXT NOT NULL,"
    " schema_version INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " created_ms INTEGER NOT NULL,"
    " PRIMARY KEY (run_id, seq, output_kind),"
    " UNIQUE (pack_id, run_id, seq, output_kind));"
    "CREATE TABLE IF NOT EXISTS journal_asks ("
    " ask_id TEXT PRIMARY KEY,"
    " pack_id TEXT,"
    " run_id TEXT NOT NULL,"
    " created_ms INTEGER NOT NULL);";

// The verdict key leaves out evaluator_version, so a run holds one verdict per deliverable and
// predicate, whichever evaluator produced it. Constraint ids need to be unique within their pack
// alone: two packs may both have an id "c1". journal_pack_schema holds one row per pack.
constexpr std::string_view kSecondBatch =
    "CREATE TABLE IF NOT EXISTS journal_verdicts ("
    " pack_id TEXT,"
    " run_id TEXT NOT NULL,"
    " deliverable_idx INTEGER NOT NULL,"
    " predicate_id TEXT NOT NULL,"
    " evaluator_version TEXT NOT NULL,"
    " target TEXT,"
    " actual TEXT,"
    " verdict TEXT NOT NULL,"
    " reason TEXT,"
    " evidence_refs TEXT NOT NULL,"
    " created_ms INTEGER NOT NULL,"
    " PRIMARY KEY (run_id, deliverable_idx, predicate_id));"
    "CREATE INDEX IF NOT EXISTS idx_journal_verdicts_pack ON journal_verdicts(pack_id);"
    "CREATE TABLE IF NOT EXISTS journal_constraints ("
    " pack_id TEXT NOT NULL,"
    " id TEXT NOT NULL,"
    " scope TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " rule TEXT,"
    " created_ms INTEGER NOT NULL,"
    " PRIMARY KEY (pack_id, id));"
    "CREATE TABLE IF NOT EXISTS journal_pack_schema ("
    " pack_id TEXT PRIMARY KEY,"
    " schema_version INTEGER NOT NULL,"
    " min_reader_version INTEGER NOT NULL,"
    " dseq INTEGER NOT NULL,"
    " updated_ms INTEGER NOT NULL);";

// Pairs a column's name, used for the lookup, with the statement that adds it. Both must name the
// same column: if they differ, the lookup misses it on the next start and the ALTER fails as a
// duplicate. The statement is stored whole because SQL cannot bind a column name as a parameter.
struct AddedColumn {
  std::string_view name;
  std::string_view alter;  // the whole ALTER statement, a constant
};

// The declaration stamp columns, appended after column 31 in this order.
constexpr AddedColumn kDeclarationColumns[] = {
    {"target_snapshot_hash", "ALTER TABLE journal_runs ADD COLUMN target_snapshot_hash TEXT"},
    {"target_snapshot_schema_version", "ALTER TABLE journal_runs ADD COLUMN target_snapshot_schema_version INTEGER"},
    {"base_revision", "ALTER TABLE journal_runs ADD COLUMN base_revision INTEGER"},
    {"snapshot_complete", "ALTER TABLE journal_runs ADD COLUMN snapshot_complete INTEGER"},
    {"acceptance_spec_hash", "ALTER TABLE journal_runs ADD COLUMN acceptance_spec_hash TEXT"},
    {"acceptance_spec_schema_version", "ALTER TABLE journal_runs ADD COLUMN acceptance_spec_schema_version INTEGER"},
    {"evaluator_version", "ALTER TABLE journal_runs ADD COLUMN evaluator_version TEXT"},
    {"proposal_run_id", "ALTER TABLE journal_runs ADD COLUMN proposal_run_id TEXT"},
    {"proposal_verdict", "ALTER TABLE journal_runs ADD COLUMN proposal_verdict TEXT"},
    {"proposal_reason", "ALTER TABLE journal_runs ADD COLUMN proposal_reason TEXT"},
    {"expected_revision", "ALTER TABLE journal_runs ADD COLUMN expected_revision INTEGER"},
};

}  // namespace

// The order matters for the first two steps: ALTER TABLE needs journal_runs to exist, and on a new
// database the first batch creates it. A new database therefore gets its declaration columns by
// the same path as an old one.
std::expected<void, std::string> migrate_run_records(sql::Db& db) {
  if (auto r = db.exec(kFirstBatch); !r) return std::unexpected("migrate run_records: " + r.error().message);
  // The added columns are nullable and have no default, so rows from before the change read NULL
  // in each. run_declare takes a NULL target_snapshot_hash as "not declared", which makes those
  // runs count as undeclared.
  for (const auto& col : kDeclarationColumns) {
    auto n = db.query_i64("SELECT COUNT(*) FROM pragma_table_info('journal_runs') WHERE name = ?1", col.name);
    if (!n) return std::unexpected("migrate row4b table_info journal_runs: " + n.error().message);
    // Each column is decided alone, so a migration that stopped halfway resumes where it left off:
    // with the first ten columns present, just expected_revision is added.
    if (n->value_or(0) != 0) continue;
    // A "duplicate column name" here means the probe missed a column; it is not excused.
    if (auto r = db.exec(col.alter); !r)
      return std::unexpected("migrate row4b add journal_runs." + std::string(col.name) + ": " + r.error().message);
  }
  // These tables do not depend on the added columns. If this batch fails, the next call finds the
  // columns present, skips them and tries the batch again.
  if (auto r = db.exec(kSecondBatch); !r) return std::unexpected("migrate row4b tables: " + r.error().message);
  return {};
}

}  // namespace halm::journal::run
