// The thirty run-record commands: each takes its arguments by key, runs one
// run-journal operation under the journal lock and answers the result as
// compact JSON, or the operation's error text unchanged.
#include <cstdint>
#include <string>
#include <type_traits>

#include "app/command.h"
#include "journal/command_replies.h"
#include "journal/run_journal.h"
#include "journal/run_records.h"

namespace halm::journal {

namespace {

using cmd::CommandCall;
using cmd::Outcome;

// Picks the reply form from the result type at compile time, so a command body needs no formatting
// code of its own. A new result type works once records::to_json has an overload for it.
template <class T>
Outcome answer(std::expected<T, std::string> r) {
  // The error text is moved out as it is; nothing is added, so the caller sees the operation's own
  // wording.
  if (!r) return std::unexpected(std::move(r.error()));
  // The tests must be `if constexpr`: the branches not chosen are dropped for each T, so bool and
  // integer results do not need a records::to_json overload. The comparison is exact, so an
  // operation returning another integer type would not take the integer branch.
  if constexpr (std::is_same_v<T, bool>) {
    return cmd::reply_bool(*r);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return cmd::reply_int(*r);
  } else {
    return records::to_json(*r);
  }
}

// For a void result this plain function wins over the template, which could not dereference a
// value that does not exist. Success is answered as null.
Outcome answer(std::expected<void, std::string> r) { return replies::answer_null(std::move(r)); }

// The shared last step of the bodies below: it hands the open database to the operation and turns
// the result into a reply. Operations return different types, and the choice of `answer` overload
// follows from the type that comes back.
template <class F>
Outcome run(F&& op) {
  // The operation's result is returned from this call, so it has finished by then. That is why the
  // bodies may capture their local arguments by reference.
  return answer(with_run_journal([&](sql::Db& db) { return op(db); }));
}

// An optional record argument: absent or null is none.
template <class T>
std::expected<std::optional<T>, std::string> arg_opt_record(const CommandCall& c, std::string_view key,
                                                            const cmd::RecordReader<T>& reader) {
  // c.args is a variant, so a call may carry something other than a JSON value. get_if gives a
  // null pointer in that case, which the next test handles together with values that are not
  // objects.
  const auto* args = std::get_if<wire::Value>(&c.args);
  if (args == nullptr || !args->is_object()) {
    HALM_TRY(cmd::arg_raw(c, key));  // words the refusal of a call without an arguments object
    return std::nullopt;
  }
  // Looks at the member before any reader runs, because only a present, non-null value should be
  // parsed. With {"actuals":null} or no such key the result is none; with an object the reader
  // decides, and its error is passed on and not turned into none.
  const wire::Value* v = args->find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return std::optional<T>(HALM_TRY(cmd::arg_record(c, key, reader)));
}

}  // namespace

// The bodies share one shape: read the arguments into locals, then call `run`. HALM_TRY leaves the
// body at the first argument that fails, so a refused call neither takes the journal lock nor
// touches the database. Reading order also decides which error is reported: if run_finish lacks
// both runId and status, the refusal is about runId.
HALM_COMMANDS(run_records) {
  using namespace halm::cmd;
  // Each reader function is wrapped once and then copied into the body that uses it. The capture
  // must be by value, since the registered bodies are called after this block has ended and a
  // reference to these locals would dangle.
  const RecordReader<RunOpen> open_reader = records::read_run_open;
  const RecordReader<NodePrepare> prepare_reader = records::read_node_prepare;
  const RecordReader<RunActuals> actuals_reader = records::read_run_actuals;
  const RecordReader<RunDeclareStamp> stamp_reader = records::read_run_declare_stamp;
  const RecordReader<std::vector<VerdictRow>> verdicts_reader = records::read_verdicts;
  const RecordReader<TypedConstraint> constraint_reader = records::read_typed_constraint;

  // ---- runs
  register_body("run_open", [open_reader](const CommandCall& c) -> Outcome {
    const auto open = HALM_TRY(arg_record(c, "open", open_reader));
    return run([&](sql::Db& db) { return run_open(db, open); });
  });
  register_body("run_output_put", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_opt_text(c, "packId"));
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto seq = HALM_TRY(arg_opt_i64(c, "seq"));
    const auto kind = HALM_TRY(arg_text(c, "outputKind"));
    const auto node = HALM_TRY(arg_opt_text(c, "nodeId"));
    const auto attempt = HALM_TRY(arg_opt_i64(c, "attemptNo"));
    const auto call = HALM_TRY(arg_opt_text(c, "toolCallId"));
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto version = HALM_TRY(arg_i64(c, "schemaVersion"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    return run([&](sql::Db& db) {
      // The operation takes its arguments by position, and several neighbours share a type, such
      // as name next to version's predecessor text and the optional texts before it. Keep this
      // order in step with the reads above when adding one.
      return run_output_put(db, pack, run_id, seq, kind, node, attempt, call, name, version, content);
    });
  });
  register_body("run_prune_pack", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    return run([&](sql::Db& db) { return run_prune_pack(db, pack); });
  });
  register_body("run_prune_orphans", [](const CommandCall& c) -> Outcome {
    const auto live = HALM_TRY(arg_text_list(c, "livePackIds"));
    return run([&](sql::Db& db) { return run_prune_orphans(db, live); });
  });
  register_body("run_get", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    return run([&](sql::Db& db) { return run_get(db, run_id); });
  });
  register_body("runs_for_pack", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto since = HALM_TRY(arg_opt_i64(c, "sinceMs"));
    const auto status = HALM_TRY(arg_opt_text(c, "status"));
    const auto limit = HALM_TRY(arg_size(c, "limit"));
    // The limit is read as a size and converted by as_limit to the form the query takes. sinceMs
    // and status are passed on as optionals, so the operation can tell an absent filter from a
    // given one.
    return run([&](sql::Db& db) { return runs_for_pack(db, pack, since, status, replies::as_limit(limit)); });
  });
  register_body("run_declare", [stamp_reader](const CommandCall& c) -> Outcome {
    const auto stamp = HALM_TRY(arg_record(c, "stamp", stamp_reader));
    return run([&](sql::Db& db) { return run_declare(db, stamp); });
  });
  register_body("run_declaration_get", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    return run([&](sql::Db& db) { return run_declaration_get(db, run_id); });
  });
  register_body("run_advance_expected_revision", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto revision = HALM_TRY(arg_i64(c, "revision"));
    return run([&](sql::Db& db) { return run_advance_expected_revision(db, run_id, revision); });
  });
  register_body("run_finish", [actuals_reader](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto status = HALM_TRY(arg_text(c, "status"));
    const auto error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    // Uses the local helper because actuals may be absent. A present record must still be
    // complete, since its spec requires every field.
    const auto actuals = HALM_TRY(arg_opt_record(c, "actuals", actuals_reader));
    return run([&](sql::Db& db) { return run_finish(db, run_id, status, error_class, actuals); });
  });
  register_body("run_refinish", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto status = HALM_TRY(arg_text(c, "status"));
    const auto error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    // Takes no actuals, unlike run_finish, so this command cannot supply new figures.
    return run([&](sql::Db& db) { return run_refinish(db, run_id, status, error_class); });
  });
  register_body("run_verdicts_put", [verdicts_reader](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto pack = HALM_TRY(arg_opt_text(c, "packId"));
    // The reader here yields a vector, so the argument is a JSON array of verdicts. It is parsed
    // in full before the operation starts: if the third of five rows is malformed, none of the
    // five reaches the journal.
    const auto verdicts = HALM_TRY(arg_record(c, "verdicts", verdicts_reader));
    return run([&](sql::Db& db) { return run_verdicts_put(db, run_id, pack, verdicts); });
  });
  register_body("run_verdicts_get", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    return run([&](sql::Db& db) { return run_verdicts_get(db, run_id); });
  });

  // ---- constraints and stamps
  register_body("pack_constraint_put", [constraint_reader](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto constraint = HALM_TRY(arg_record(c, "constraint", constraint_reader));
    return run([&](sql::Db& db) { return pack_constraint_put(db, pack, constraint); });
  });
  register_body("pack_constraints_list", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    return run([&](sql::Db& db) { return pack_constraints_list(db, pack); });
  });
  register_body("pack_schema_stamp", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto schema = HALM_TRY(arg_i64(c, "schemaVersion"));
    const auto min_reader = HALM_TRY(arg_i64(c, "minReaderVersion"));
    // Both versions are plain integers, so swapping them would still compile. The schema version
    // goes first and the minimum reader version second.
    return run([&](sql::Db& db) { return pack_schema_stamp(db, pack, schema, min_reader); });
  });
  register_body("pack_schema_get", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    return run([&](sql::Db& db) { return pack_schema_get(db, pack); });
  });
  register_body("pack_dseq_advance", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto dseq = HALM_TRY(arg_i64(c, "dseq"));
    const auto writer = HALM_TRY(arg_i64(c, "writerVersion"));
    // dseq and the writer version are both integers as well; the new sequence value comes before
    // the version of the writer that advances it.
    return run([&](sql::Db& db) { return pack_dseq_advance(db, pack, dseq, writer); });
  });

  // ---- asks and nodes
  register_body("run_park_ask", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_opt_text(c, "packId"));
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto ask = HALM_TRY(arg_text(c, "askId"));
    // The pack is optional here, but the run and the ask are required. Those two are both text, so
    // their order in the call is not checked by the compiler.
    return run([&](sql::Db& db) { return run_park_ask(db, pack, run_id, ask); });
  });
  register_body("run_by_ask", [](const CommandCall& c) -> Outcome {
    const auto ask = HALM_TRY(arg_text(c, "askId"));
    return run([&](sql::Db& db) { return run_by_ask(db, ask); });
  });
  register_body("node_prepare", [prepare_reader](const CommandCall& c) -> Outcome {
    const auto prepare = HALM_TRY(arg_record(c, "prepare", prepare_reader));
    return run([&](sql::Db& db) { return node_prepare(db, prepare); });
  });
  register_body("node_find", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    // Unlike the node commands that change state, which name a node by run and node id, this
    // lookup also requires the pack id. All three are text and must keep the order pack, run,
    // node.
    return run([&](sql::Db& db) { return node_find(db, pack, run_id, node); });
  });
  register_body("nodes_for_slot", [](const CommandCall& c) -> Outcome {
    const auto owner = HALM_TRY(arg_text(c, "ownerRunId"));
    const auto op = HALM_TRY(arg_text(c, "opId"));
    return run([&](sql::Db& db) { return nodes_for_slot(db, owner, op); });
  });
  register_body("nodes_by_state", [](const CommandCall& c) -> Outcome {
    const auto state = HALM_TRY(arg_text(c, "state"));
    const auto packs = HALM_TRY(arg_text_list(c, "packIds"));
    return run([&](sql::Db& db) { return nodes_by_state(db, state, packs); });
  });
  register_body("node_committing", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    const auto by = HALM_TRY(arg_text(c, "byRunId"));
    const auto call = HALM_TRY(arg_opt_text(c, "toolCallId"));
    const auto kind = HALM_TRY(arg_text(c, "kind"));
    const auto input = HALM_TRY(arg_opt_text(c, "inputHash"));
    const auto input_version = HALM_TRY(arg_opt_i64(c, "inputSchemaVersion"));
    // runId names the run that holds the node, and byRunId is passed separately for the run making
    // the attempt, so the two may differ. The input is given by hash, with its schema version as a
    // separate optional.
    return run([&](sql::Db& db) { return node_committing(db, run_id, node, by, call, kind, input, input_version); });
  });
  register_body("node_committed", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    // The attempt number is optional here but required by node_failed, so a commit can be reported
    // without naming an attempt while a failure cannot.
    const auto attempt = HALM_TRY(arg_opt_i64(c, "attemptNo"));
    const auto receipt = HALM_TRY(arg_text(c, "receipt"));
    const auto observed = HALM_TRY(arg_opt_i64(c, "observedRevision"));
    const auto result = HALM_TRY(arg_opt_text(c, "resultHash"));
    const auto result_version = HALM_TRY(arg_opt_i64(c, "resultSchemaVersion"));
    return run([&](sql::Db& db) {
      return node_committed(db, run_id, node, attempt, receipt, observed, result, result_version);
    });
  });
  register_body("node_failed", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    const auto attempt = HALM_TRY(arg_i64(c, "attemptNo"));
    const auto error_class = HALM_TRY(arg_text(c, "errorClass"));
    const auto klass = HALM_TRY(arg_text(c, "klass"));
    // errorClass and klass are two separate required texts, and both are passed on unchanged.
    // Swapping them would compile, so keep errorClass first.
    return run([&](sql::Db& db) { return node_failed(db, run_id, node, attempt, error_class, klass); });
  });
  register_body("node_set_state", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    const auto state = HALM_TRY(arg_text(c, "state"));
    const auto error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    const auto observed = HALM_TRY(arg_opt_i64(c, "observedRevision"));
    // Passes the requested state on as text without checking it here; the error class and observed
    // revision stay none when not sent.
    return run([&](sql::Db& db) { return node_set_state(db, run_id, node, state, error_class, observed); });
  });
  register_body("node_reopen_budget", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    return run([&](sql::Db& db) { return node_reopen_budget(db, run_id); });
  });
  register_body("node_reconcile_tick", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    return run([&](sql::Db& db) { return node_reconcile_tick(db, run_id, node); });
  });
}

}  // namespace halm::journal
