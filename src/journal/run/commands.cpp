// The run journal's commands of the page: runs, outputs, verdicts, per-pack
// constraints and stamps, asks and nodes. Each body reads its arguments, runs
// one operation under the journal lock and answers its result, or its error
// text unchanged.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "app/command.h"
#include "journal/run/run_journal.h"
#include "journal/run/wire_records.h"

namespace halm::journal::run {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

// A run-record result's reply: flags and counts plainly, records as their JSON.
struct RunReply {
  // A plain overload beats the template when both match exactly, so a flag or a count never
  // reaches to_json. The match has to be exact: an operation returning int instead of std::int64_t
  // would deduce T = int and go to the template.
  std::string operator()(bool b) const { return cmd::reply_bool(b); }
  std::string operator()(std::int64_t i) const { return cmd::reply_int(i); }
  template <class T>
  std::string operator()(const T& v) const {
    // The overload is picked by type at compile time, so a new operation whose result type has no
    // to_json fails to build instead of answering something odd at run time.
    return to_json(v);
  }
};

// Runs one run-journal operation under the journal lock and answers it.
template <class F>
Outcome answer_run(F&& op) {
  // op is held by reference here, and the bodies' own lambdas capture their arguments by reference
  // too. That works because the operation has to run before answer_run returns; it must not be
  // stored for later.
  auto locked = [&](sql::Db& db) { return op(db); };
  // The choice is made on the value type inside the operation's result. pack_constraint_put gives
  // JournalResult<void>, so success answers null; pack_dseq_advance gives JournalResult<bool>, so
  // its flag goes through RunReply. It must be `if constexpr`, since RunReply has no call for void
  // and the unused branch must not be instantiated.
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&, sql::Db&>::value_type>) {
    return cmd::answer_null(with_run_journal(locked));
  } else {
    return cmd::answer(with_run_journal(locked), RunReply{});
  }
}

}  // namespace

HALM_COMMANDS(journal_run) {
  using namespace halm::cmd;

  // Each read function is wrapped in a reader of a stated record type, which fixes what the
  // argument is parsed into. Bodies capture these wrappers by value, so they hold no reference to
  // locals of this block when they are called later.
  const RecordReader<RunOpen> open_reader = read_run_open;
  const RecordReader<NodePrepare> prepare_reader = read_node_prepare;
  const RecordReader<RunActuals> actuals_reader = read_run_actuals;
  const RecordReader<RunDeclareStamp> stamp_reader = read_run_declare_stamp;
  const RecordReader<std::vector<VerdictRow>> verdicts_reader = read_verdicts;
  const RecordReader<TypedConstraint> constraint_reader = read_typed_constraint;

  // ---- runs
  register_body("run_open", [open_reader](const CommandCall& c) -> Outcome {
    // A failed HALM_TRY leaves the body with that error at once. The bodies read their arguments
    // before calling answer_run, so a malformed request neither waits for the journal lock nor
    // reaches the database.
    const auto open = HALM_TRY(arg_record(c, "open", open_reader));
    return answer_run([&](sql::Db& db) { return run_open(db, open); });
  });
  register_body("run_output_put", [](const CommandCall& c) -> Outcome {
    // The fields are filled in the order written, so when several arguments are bad the first one
    // in this order is the one reported. Keep the opt readers for fields that may be absent; a
    // plain reader would turn absence into an error.
    OutputPut put;
    put.pack_id = HALM_TRY(arg_opt_text(c, "packId"));
    put.run_id = HALM_TRY(arg_text(c, "runId"));
    put.seq = HALM_TRY(arg_opt_i64(c, "seq"));
    put.output_kind = HALM_TRY(arg_text(c, "outputKind"));
    put.node_id = HALM_TRY(arg_opt_text(c, "nodeId"));
    put.attempt_no = HALM_TRY(arg_opt_i64(c, "attemptNo"));
    put.tool_call_id = HALM_TRY(arg_opt_text(c, "toolCallId"));
    put.name = HALM_TRY(arg_text(c, "name"));
    put.schema_version = HALM_TRY(arg_i64(c, "schemaVersion"));
    put.content = HALM_TRY(arg_text(c, "content"));
    return answer_run([&](sql::Db& db) { return run_output_put(db, put); });
  });
  register_body("run_prune_pack", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    return answer_run([&](sql::Db& db) { return run_prune_pack(db, pack); });
  });
  register_body("run_prune_orphans", [](const CommandCall& c) -> Outcome {
    const auto live = HALM_TRY(arg_text_list(c, "livePackIds"));
    return answer_run([&](sql::Db& db) { return run_prune_orphans(db, live); });
  });
  register_body("run_get", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    return answer_run([&](sql::Db& db) { return run_get(db, run_id); });
  });
  register_body("runs_for_pack", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto since = HALM_TRY(arg_opt_i64(c, "sinceMs"));
    const auto status = HALM_TRY(arg_opt_text(c, "status"));
    const auto limit = HALM_TRY(arg_size(c, "limit"));
    // packId and limit must be sent, while sinceMs and status may be left out and are then passed
    // on as empty optionals. The limit is read as a size and goes through sql::as_limit before the
    // query gets it.
    return answer_run([&](sql::Db& db) { return runs_for_pack(db, pack, since, status, sql::as_limit(limit)); });
  });
  register_body("run_declare", [stamp_reader](const CommandCall& c) -> Outcome {
    const auto stamp = HALM_TRY(arg_record(c, "stamp", stamp_reader));
    return answer_run([&](sql::Db& db) { return run_declare(db, stamp); });
  });
  register_body("run_declaration_get", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    return answer_run([&](sql::Db& db) { return run_declaration_get(db, run_id); });
  });
  register_body("run_advance_expected_revision", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto revision = HALM_TRY(arg_i64(c, "revision"));
    return answer_run([&](sql::Db& db) { return run_advance_expected_revision(db, run_id, revision); });
  });
  register_body("run_finish", [actuals_reader](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto status = HALM_TRY(arg_text(c, "status"));
    const auto error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    // A run can be finished without actuals. When they are present they must parse, or the run is
    // left unfinished because run_finish is not reached. run_refinish takes no actuals at all.
    const auto actuals = HALM_TRY(arg_opt_record(c, "actuals", actuals_reader));
    return answer_run([&](sql::Db& db) { return run_finish(db, run_id, status, error_class, actuals); });
  });
  register_body("run_refinish", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto status = HALM_TRY(arg_text(c, "status"));
    const auto error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    return answer_run([&](sql::Db& db) { return run_refinish(db, run_id, status, error_class); });
  });
  register_body("run_verdicts_put", [verdicts_reader](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto pack = HALM_TRY(arg_opt_text(c, "packId"));
    // The verdicts arrive as one list, parsed by one reader and handed over in one call, so those
    // of a request are stored under a single holding of the lock.
    const auto verdicts = HALM_TRY(arg_record(c, "verdicts", verdicts_reader));
    return answer_run([&](sql::Db& db) { return run_verdicts_put(db, run_id, pack, verdicts); });
  });
  register_body("run_verdicts_get", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    return answer_run([&](sql::Db& db) { return run_verdicts_get(db, run_id); });
  });

  // ---- constraints and stamps
  register_body("pack_constraint_put", [constraint_reader](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    // Parsing into a TypedConstraint does not mean the constraint is accepted. pack_constraint_put
    // still checks id, kind, scope, status, text length and rule, and its refusal becomes the
    // answer.
    const auto constraint = HALM_TRY(arg_record(c, "constraint", constraint_reader));
    return answer_run([&](sql::Db& db) { return pack_constraint_put(db, pack, constraint); });
  });
  register_body("pack_constraints_list", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    return answer_run([&](sql::Db& db) { return pack_constraints_list(db, pack); });
  });
  register_body("pack_schema_stamp", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto schema = HALM_TRY(arg_i64(c, "schemaVersion"));
    const auto min_reader = HALM_TRY(arg_i64(c, "minReaderVersion"));
    // Success answers null even when minReaderVersion had no effect: with 3 stored, sending 2
    // keeps 3. A schemaVersion below the stored one is an error.
    return answer_run([&](sql::Db& db) { return pack_schema_stamp(db, pack, schema, min_reader); });
  });
  register_body("pack_schema_get", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    // A pack that has no version row gives an empty result, not an error, and reading does not
    // create the row.
    return answer_run([&](sql::Db& db) { return pack_schema_get(db, pack); });
  });
  register_body("pack_dseq_advance", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto dseq = HALM_TRY(arg_i64(c, "dseq"));
    const auto writer = HALM_TRY(arg_i64(c, "writerVersion"));
    // There are three outcomes to tell apart: true when dseq moved, false when the sent value is
    // not above the stored one, and an error when writerVersion is below the pack's minimum reader
    // version.
    return answer_run([&](sql::Db& db) { return pack_dseq_advance(db, pack, dseq, writer); });
  });

  // ---- asks and nodes
  register_body("run_park_ask", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_opt_text(c, "packId"));
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto ask = HALM_TRY(arg_text(c, "askId"));
    return answer_run([&](sql::Db& db) { return run_park_ask(db, pack, run_id, ask); });
  });
  register_body("run_by_ask", [](const CommandCall& c) -> Outcome {
    const auto ask = HALM_TRY(arg_text(c, "askId"));
    return answer_run([&](sql::Db& db) { return run_by_ask(db, ask); });
  });
  register_body("node_prepare", [prepare_reader](const CommandCall& c) -> Outcome {
    const auto prepare = HALM_TRY(arg_record(c, "prepare", prepare_reader));
    // Sending the same prepare again is allowed: a node that already exists under the run and node
    // id is answered as stored, except that a placeholder may receive its content.
    return answer_run([&](sql::Db& db) { return node_prepare(db, prepare); });
  });
  register_body("node_find", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    // Pack, run and node id must all match, so a node asked for under the wrong pack is reported
    // as not found.
    return answer_run([&](sql::Db& db) { return node_find(db, pack, run_id, node); });
  });
  register_body("nodes_for_slot", [](const CommandCall& c) -> Outcome {
    const auto owner = HALM_TRY(arg_text(c, "ownerRunId"));
    const auto op = HALM_TRY(arg_text(c, "opId"));
    return answer_run([&](sql::Db& db) { return nodes_for_slot(db, owner, op); });
  });
  register_body("nodes_by_state", [](const CommandCall& c) -> Outcome {
    const auto state = HALM_TRY(arg_text(c, "state"));
    const auto packs = HALM_TRY(arg_text_list(c, "packIds"));
    // An empty packIds list means no pack filter, so it answers the nodes of all packs in that
    // state, not none. A caller that wants nothing for an empty list must not send the command.
    return answer_run([&](sql::Db& db) { return nodes_by_state(db, state, packs); });
  });
  register_body("node_committing", [](const CommandCall& c) -> Outcome {
    // No attempt number is sent. node_committing assigns it and answers it, and the caller has to
    // keep it to close the same attempt through node_committed or node_failed.
    AttemptStart start;
    start.run_id = HALM_TRY(arg_text(c, "runId"));
    start.node_id = HALM_TRY(arg_text(c, "nodeId"));
    start.by_run_id = HALM_TRY(arg_text(c, "byRunId"));
    start.tool_call_id = HALM_TRY(arg_opt_text(c, "toolCallId"));
    start.kind = HALM_TRY(arg_text(c, "kind"));
    start.input_hash = HALM_TRY(arg_opt_text(c, "inputHash"));
    start.input_schema_version = HALM_TRY(arg_opt_i64(c, "inputSchemaVersion"));
    return answer_run([&](sql::Db& db) { return node_committing(db, start); });
  });
  register_body("node_committed", [](const CommandCall& c) -> Outcome {
    NodeCommit commit;
    commit.run_id = HALM_TRY(arg_text(c, "runId"));
    commit.node_id = HALM_TRY(arg_text(c, "nodeId"));
    // The attempt number may be missing here: the node is then marked committed and no attempt row
    // is changed. node_failed, by contrast, requires it.
    commit.attempt_no = HALM_TRY(arg_opt_i64(c, "attemptNo"));
    commit.receipt = HALM_TRY(arg_text(c, "receipt"));
    commit.observed_revision = HALM_TRY(arg_opt_i64(c, "observedRevision"));
    commit.result_hash = HALM_TRY(arg_opt_text(c, "resultHash"));
    commit.result_schema_version = HALM_TRY(arg_opt_i64(c, "resultSchemaVersion"));
    return answer_run([&](sql::Db& db) { return node_committed(db, commit); });
  });
  register_body("node_failed", [](const CommandCall& c) -> Outcome {
    NodeFailure failure;
    failure.run_id = HALM_TRY(arg_text(c, "runId"));
    failure.node_id = HALM_TRY(arg_text(c, "nodeId"));
    failure.attempt_no = HALM_TRY(arg_i64(c, "attemptNo"));
    failure.error_class = HALM_TRY(arg_text(c, "errorClass"));
    // node_failed accepts terminal, retryable or may_have_committed and refuses other words. The
    // class decides the node's next state, whereas errorClass is only recorded.
    failure.klass = HALM_TRY(arg_text(c, "klass"));
    return answer_run([&](sql::Db& db) { return node_failed(db, failure); });
  });
  register_body("node_set_state", [](const CommandCall& c) -> Outcome {
    NodeStateChange change;
    change.run_id = HALM_TRY(arg_text(c, "runId"));
    change.node_id = HALM_TRY(arg_text(c, "nodeId"));
    // Only recovery states pass: prepared, outcome_unknown, blocked, superseded and
    // failed_terminal. Asking for committed or committing is refused, because those have commands
    // of their own that also write the attempt.
    change.state = HALM_TRY(arg_text(c, "state"));
    change.error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    change.observed_revision = HALM_TRY(arg_opt_i64(c, "observedRevision"));
    return answer_run([&](sql::Db& db) { return node_set_state(db, change); });
  });
  register_body("node_reopen_budget", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    // The answer is the number of nodes put back to prepared; 0 means none were blocked on budget
    // and is not an error.
    return answer_run([&](sql::Db& db) { return node_reopen_budget(db, run_id); });
  });
  register_body("node_reconcile_tick", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    // The answer is the count after this tick, so the first tick of a new node answers 1.
    return answer_run([&](sql::Db& db) { return node_reconcile_tick(db, run_id, node); });
  });
}

}  // namespace halm::journal::run
