// The run journal store: runs, their plan nodes and commit attempts, outputs,
// asks, verdicts, per-pack constraints and version stamps, and pruning.
//
// Every operation takes the journal connection held under the JournalDb lock
// (see with_run_journal) and answers its result or an error text. Content
// (manifests, node contents, outputs) lives in the journal blob store under
// the namespace "agent-run"; rows keep only hash and schema version.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "journal/database/error.h"
#include "common/value.h"
#include "journal/database/blobs.h"
#include "journal/database/connection.h"
#include "journal/run/rows.h"

namespace halm::journal::run {

inline constexpr std::string_view kRunNs = "agent-run";

// The run journal lives in the journal database: its connection, its error and
// its blob store.
using database::get_journal_blob;
using database::JournalBlobRef;
using database::JournalError;
using database::journal_now_ms;
using database::JournalResult;
using database::put_journal_blob;
using database::query_one;
using database::txn_error;
using database::with_journal_db;

// Runs one run-journal operation on the process-wide connection under its lock.
template <class F>
auto with_run_journal(F&& fn) {
  return with_journal_db(std::forward<F>(fn));
}

// ---- shared helpers
// Backslash, "%" and "_" each preceded by a backslash (backslashes doubled first),
// for LIKE patterns written with ESCAPE '\'.
std::string like_escape(std::string_view s);
// The number formed by the ASCII digits ending the text; none without digits or past u64.
std::optional<std::uint64_t> trailing_number(std::string_view s);

// ---- runs

struct RunOpen {
  std::string run_id;
  std::optional<std::string> pack_id;
  std::string owner_run_id;
  std::string relation_kind;
  std::optional<std::string> relation_run_id;
  std::optional<std::string> relation_node_id;
  std::optional<std::string> relation_ask_id;
  std::string door;
  std::string trigger;
  std::string surface;
  std::optional<std::string> agent_id;
  std::optional<std::string> schedule_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> plan_version;
  std::string op_path_prefix;
  std::optional<std::string> manifest_json;
  std::int64_t started_ms = 0;
};

struct RunDeclareStamp {
  std::string run_id;
  std::string relation_kind;
  std::optional<std::string> relation_run_id;
  std::optional<std::string> relation_node_id;
  std::optional<std::string> relation_ask_id;
  std::string owner_run_id;
  std::string plan_version;
  std::string target_snapshot_hash;
  std::int64_t target_snapshot_schema_version = 0;
  std::int64_t base_revision = 0;
  bool snapshot_complete = false;
  std::string acceptance_spec_hash;
  std::int64_t acceptance_spec_schema_version = 0;
  std::string evaluator_version;
  std::optional<std::string> proposal_run_id;
  std::optional<std::string> proposal_verdict;
  std::optional<std::string> proposal_reason;
};

struct RunDeclaration {
  std::optional<std::string> target_snapshot_hash;
  std::optional<std::int64_t> target_snapshot_schema_version;
  std::optional<std::int64_t> base_revision;
  std::optional<bool> snapshot_complete;
  std::optional<std::string> acceptance_spec_hash;
  std::optional<std::int64_t> acceptance_spec_schema_version;
  std::optional<std::string> evaluator_version;
  std::optional<std::string> proposal_run_id;
  std::optional<std::string> proposal_verdict;
  std::optional<std::string> proposal_reason;
  std::optional<std::int64_t> expected_revision;
};

struct RunSnapshot {
  RunRow run;
  std::vector<NodeRow> nodes;
  std::vector<AttemptRow> attempts;
  std::vector<OutputRow> outputs;
  std::optional<std::string> parked_ask_id;
};

JournalResult<std::optional<RunRow>> run_row(sql::Db& db, std::string_view run_id);
JournalResult<RunRow> run_open(sql::Db& db, const RunOpen& open);
JournalResult<void> run_declare(sql::Db& db, const RunDeclareStamp& stamp);
JournalResult<std::optional<RunDeclaration>> run_declaration_get(sql::Db& db, std::string_view run_id);
// One row of the eleven declaration columns, in declared order.
sql::Result<RunDeclaration> map_run_declaration_row(const sql::Stmt& st);
JournalResult<bool> run_advance_expected_revision(sql::Db& db, std::string_view run_id, std::int64_t revision);
JournalResult<void> run_finish(sql::Db& db, std::string_view run_id, std::string_view status,
                         const std::optional<std::string>& error_class, const std::optional<RunActuals>& actuals);
JournalResult<void> run_refinish(sql::Db& db, std::string_view run_id, std::string_view status,
                           const std::optional<std::string>& error_class);
JournalResult<void> run_park_ask(sql::Db& db, const std::optional<std::string>& pack_id, std::string_view run_id,
                           std::string_view ask_id);
JournalResult<std::optional<RunRow>> run_by_ask(sql::Db& db, std::string_view ask_id);
JournalResult<std::optional<RunSnapshot>> run_get(sql::Db& db, std::string_view run_id);
JournalResult<std::vector<RunRow>> runs_for_pack(sql::Db& db, std::string_view pack_id, std::optional<std::int64_t> since_ms,
                                           const std::optional<std::string>& status, std::int64_t limit);

// ---- nodes and attempts

struct NodePrepare {
  std::string run_id;
  std::string node_id;
  std::optional<std::string> pack_id;
  std::string owner_run_id;
  std::optional<std::string> op_id;
  std::string op_path_prefix;
  std::string plan_version;
  std::string kind;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  std::optional<std::int64_t> base_revision;
  std::optional<std::string> remote_op_id;
  std::optional<std::string> content_json;
  std::optional<std::int64_t> content_schema_version;
};

JournalResult<std::optional<NodeRow>> node_row(sql::Db& db, std::string_view run_id, std::string_view node_id);
JournalResult<NodeRow> node_prepare(sql::Db& db, const NodePrepare& prepare);
// A new commit attempt of a prepared (or retryable) node.
struct AttemptStart {
  std::string run_id;
  std::string node_id;
  std::string by_run_id;
  std::optional<std::string> tool_call_id;
  std::string kind;
  std::optional<std::string> input_hash;
  std::optional<std::int64_t> input_schema_version;
};
// A node's effect landed; the attempt, when named, records its result.
struct NodeCommit {
  std::string run_id;
  std::string node_id;
  std::optional<std::int64_t> attempt_no;
  std::string receipt;
  std::optional<std::int64_t> observed_revision;
  std::optional<std::string> result_hash;
  std::optional<std::int64_t> result_schema_version;
};
// An attempt failed; klass is "terminal", "retryable" or "may_have_committed".
struct NodeFailure {
  std::string run_id;
  std::string node_id;
  std::int64_t attempt_no = 0;
  std::string error_class;
  std::string klass;
};
// Recovery moves a node to `state` ("prepared", "outcome_unknown", or a closing state).
struct NodeStateChange {
  std::string run_id;
  std::string node_id;
  std::string state;
  std::optional<std::string> error_class;
  std::optional<std::int64_t> observed_revision;
};

JournalResult<std::int64_t> node_committing(sql::Db& db, const AttemptStart& start);
JournalResult<void> node_committed(sql::Db& db, const NodeCommit& commit);
JournalResult<void> node_failed(sql::Db& db, const NodeFailure& failure);
JournalResult<void> node_set_state(sql::Db& db, const NodeStateChange& change);
JournalResult<std::int64_t> node_reopen_budget(sql::Db& db, std::string_view run_id);
JournalResult<std::int64_t> node_reconcile_tick(sql::Db& db, std::string_view run_id, std::string_view node_id);
JournalResult<std::optional<NodeRow>> node_find(sql::Db& db, std::string_view pack_id, std::string_view run_id,
                                          std::string_view node_id);
JournalResult<std::vector<NodeRow>> nodes_by_state(sql::Db& db, std::string_view state,
                                             const std::vector<std::string>& pack_ids);
JournalResult<std::vector<NodeRow>> nodes_for_slot(sql::Db& db, std::string_view owner_run_id, std::string_view op_id);

// ---- outputs and verdicts

struct OutputPutResult {
  std::int64_t seq = 0;
  JournalBlobRef ref;
};

struct VerdictRow {
  std::int64_t deliverable_idx = 0;
  std::string predicate_id;
  std::string evaluator_version;
  std::optional<std::string> target;
  std::optional<std::string> actual;
  std::string verdict;
  std::optional<std::string> reason;
  std::vector<std::string> evidence_refs;
};

// One output of a run; its content goes to the blob store. Without a seq the
// next one of (run, kind) is taken.
struct OutputPut {
  std::optional<std::string> pack_id;
  std::string run_id;
  std::optional<std::int64_t> seq;
  std::string output_kind;
  std::optional<std::string> node_id;
  std::optional<std::int64_t> attempt_no;
  std::optional<std::string> tool_call_id;
  std::string name;
  std::int64_t schema_version = 0;
  std::string content;
};

JournalResult<OutputPutResult> run_output_put(sql::Db& db, const OutputPut& put);
JournalResult<void> run_verdicts_put(sql::Db& db, std::string_view run_id, const std::optional<std::string>& pack_id,
                               const std::vector<VerdictRow>& verdicts);
JournalResult<std::vector<VerdictRow>> run_verdicts_get(sql::Db& db, std::string_view run_id);
sql::Result<VerdictRow> map_verdict_row(const sql::Stmt& st);

// ---- constraints and version stamps

struct TypedConstraint {
  std::string id;
  std::string scope;
  std::string source;
  std::string status;
  std::string kind;
  std::string text;
  std::int64_t created_ms = 0;
  std::optional<wire::Value> rule;
};

struct PackSchemaRow {
  std::int64_t schema_version = 0;
  std::int64_t min_reader_version = 0;
  std::int64_t dseq = 0;
  bool operator==(const PackSchemaRow&) const = default;
};

// Nothing when the rule is a valid HardRule, else the reason.
std::optional<std::string> validate_hard_rule(const std::optional<wire::Value>& rule);
JournalResult<void> pack_constraint_put(sql::Db& db, std::string_view pack_id, const TypedConstraint& constraint);
JournalResult<std::vector<TypedConstraint>> pack_constraints_list(sql::Db& db, std::string_view pack_id);
sql::Result<TypedConstraint> map_constraint_row(const sql::Stmt& st);
JournalResult<void> ensure_pack_schema_row(sql::Db& db, std::string_view pack_id);
JournalResult<std::optional<PackSchemaRow>> pack_schema_get(sql::Db& db, std::string_view pack_id);
JournalResult<void> pack_schema_stamp(sql::Db& db, std::string_view pack_id, std::int64_t schema_version,
                                std::int64_t min_reader_version);
JournalResult<bool> pack_dseq_advance(sql::Db& db, std::string_view pack_id, std::int64_t dseq, std::int64_t writer_version);

// ---- pruning

struct PruneReport {
  std::uint64_t runs = 0;
  std::uint64_t nodes = 0;
  std::uint64_t attempts = 0;
  std::uint64_t outputs = 0;
  std::uint64_t entries = 0;
  std::uint64_t events = 0;
  std::uint64_t blobs = 0;
  bool operator==(const PruneReport&) const = default;
};

enum class PruneMode { full = 0, drop_run = 1, keep_run = 2 };

JournalResult<PruneReport> prune_runs(sql::Db& db, const std::vector<std::string>& run_ids, PruneMode mode);
JournalResult<std::uint64_t> prune_run_blobs(sql::Db& db);
JournalResult<PruneReport> run_prune_pack(sql::Db& db, std::string_view pack_id);
JournalResult<PruneReport> run_prune_orphans(sql::Db& db, const std::vector<std::string>& live_pack_ids);

}  // namespace halm::journal::run
