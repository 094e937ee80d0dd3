// The journal's commands of the page: intent journals, conversations, agent
// context and memory files; and the run records. Each body reads its arguments, runs one operation (the journal's under the
// JournalDb lock) and answers its result, or its error text unchanged.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "app/command.h"
#include "journal/agent_context.h"
#include "journal/agent_memory.h"
#include "journal/conversation.h"
#include "journal/intent_journal.h"
#include "journal/memory.h"
#include "journal/run_journal.h"
#include "journal/run_records.h"

namespace halm::journal {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

auto as_json = [](const auto& v) { return to_json(v); };

// A run-record result's reply: flags and counts plainly, records as their JSON.
struct RunReply {
  // A plain bool or std::int64_t picks these overloads over the template. Another integer type,
  // such as int, would match the template exactly and go to records::to_json instead, so
  // operations that answer counts should return std::int64_t.
  std::string operator()(bool b) const { return cmd::reply_bool(b); }
  std::string operator()(std::int64_t i) const { return cmd::reply_int(i); }
  template <class T>
  std::string operator()(const T& v) const {
    // A new record type returned by a run-journal operation needs a matching records::to_json, or
    // its command does not compile.
    return records::to_json(v);
  }
};

// Runs one run-journal operation under the journal lock and answers it.
template <class F>
Outcome run(F&& op) {
  // The operation is held by reference, which works because its result is needed before this
  // function returns. For the same reason the bodies below can capture their arguments by
  // reference.
  auto locked = [&](sql::Db& db) { return op(db); };
  // The operation has to return a std::expected, whose value_type is inspected here. The choice is
  // made at compile time because a void result has no value to hand to RunReply; such an operation
  // answers null on success.
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&, sql::Db&>::value_type>) {
    return cmd::answer_null(with_run_journal(locked));
  } else {
    return cmd::answer(with_run_journal(locked), RunReply{});
  }
}

}  // namespace

// Registers one body per command name. Each body spells out Outcome as its return type, since an
// argument error leaving through HALM_TRY and a finished answer have to meet in one type. The
// command names and the camelCase argument keys are what callers send, so renaming one breaks
// them, while the C++ locals can be renamed freely.
HALM_COMMANDS(journal) {
  using namespace halm::cmd;

  // ---- intent journals
  register_body("intent_journal_append", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    const auto entry = HALM_TRY(arg_text(c, "entry"));
    // The commands from here to agent memory call their operation directly instead of through
    // run(), so nothing in these bodies puts them under the journal lock.
    return cmd::answer(intent::append_entry(ws, entry), cmd::reply_uint);
  });
  register_body("intent_journal_read", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    return cmd::answer(intent::read_file(ws), cmd::reply_text);
  });
  register_body("intent_journal_clear", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    // The operation has no value to report, so success is a null reply; the same holds wherever
    // answer_null is used.
    return cmd::answer_null(intent::remove_file(ws));
  });
  register_body("intent_journal_rewrite", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    // Optional here: a missing size reaches rewrite_file as an empty optional, and that function
    // decides what an unconditional rewrite means.
    const auto expected = HALM_TRY(arg_opt_u64(c, "expectedSize"));
    // ConditionalResult goes back as JSON, so the caller learns more than the bare null of a plain
    // clear. The lambda names the type, which picks the right to_json where the function name
    // alone could be ambiguous.
    return cmd::answer(intent::rewrite_file(ws, content, expected),
                      [](const intent::ConditionalResult& r) { return intent::to_json(r); });
  });
  register_body("intent_journal_clear_if_unchanged", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    // Unlike in the rewrite, the size is required: a conditional clear without its condition is
    // refused before any file is touched.
    const auto expected = HALM_TRY(arg_u64(c, "expectedSize"));
    return cmd::answer(intent::clear_file_if_unchanged(ws, expected),
                      [](const intent::ConditionalResult& r) { return intent::to_json(r); });
  });
  register_body("intent_journal_sweep", [](const CommandCall& c) -> Outcome {
    // These are the ids to keep, not the ones to remove. The list is handed on as it came, and an
    // empty one gets no special treatment here.
    const auto keep = HALM_TRY(arg_text_list(c, "keepWorkspaceIds"));
    return cmd::answer(intent::sweep_files(keep), cmd::reply_uint);
  });

  // ---- conversations
  register_body("conversation_append", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    const auto line = HALM_TRY(arg_text(c, "line"));
    return cmd::answer_null(conversation::append(page, line));
  });
  register_body("conversation_tail", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    // A missing maxLines is passed on as an empty optional, which leaves the default to
    // conversation::tail.
    const auto max_lines = HALM_TRY(arg_opt_u32(c, "maxLines"));
    return cmd::answer(conversation::tail(page, max_lines),
                      cmd::reply_text_list);
  });
  register_body("conversation_truncate", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    // Required, with no default, so a call that forgets the count fails instead of cutting the
    // conversation to a length nobody asked for.
    const auto keep = HALM_TRY(arg_u32(c, "keep"));
    return cmd::answer_null(conversation::truncate(page, keep));
  });
  register_body("conversation_clear", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    return cmd::answer_null(conversation::clear(page));
  });

  // ---- agent context
  register_body("agent_context_append", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto text = HALM_TRY(arg_text(c, "text"));
    return cmd::answer_null(agent_context::append(name, text));
  });
  register_body("agent_context_tail", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    // The limit counts bytes and must be given, unlike the optional line count of
    // conversation_tail.
    const auto max_bytes = HALM_TRY(arg_u64(c, "maxBytes"));
    return cmd::answer(agent_context::tail(name, max_bytes), cmd::reply_text);
  });
  register_body("agent_context_clear", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    return cmd::answer_null(agent_context::clear(name));
  });
  register_body("agent_context_clear_all", [](const CommandCall&) -> Outcome {
    // Reads no arguments at all, so whatever the caller sends along cannot narrow what is cleared.
    return cmd::answer_null(agent_context::clear_all());
  });

  // ---- memory files
  register_body("memory_list", [](const CommandCall&) -> Outcome {
    // The lambda fixes the element type, so the to_json overload for a list of memory entries is
    // chosen.
    return cmd::answer(memory::list(), [](const std::vector<memory::MemoryEntry>& v) { return memory::to_json(v); });
  });
  register_body("memory_read", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    return cmd::answer(memory::read(name), cmd::reply_text);
  });
  register_body("memory_write", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    return cmd::answer_null(memory::write(name, content));
  });
  register_body("memory_append", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto line = HALM_TRY(arg_text(c, "line"));
    return cmd::answer_null(memory::append(name, line));
  });
  register_body("memory_delete", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    // The command says delete, but that word is reserved in C++, so the function behind it is
    // called remove; agent memory does the same.
    return cmd::answer_null(memory::remove(name));
  });
  register_body("memory_mcp_server_path", [](const CommandCall&) -> Outcome {
    // The path is optional in the result too: having none is a successful reply and not an error.
    // The install command below replies with plain text instead.
    return cmd::answer(memory::mcp_server_path(),
                      cmd::reply_opt_text);
  });
  register_body("memory_mcp_install_server", [](const CommandCall&) -> Outcome {
    return cmd::answer(memory::mcp_install_server(), cmd::reply_text);
  });

  // ---- agent memory
  register_body("agent_memory_list", [](const CommandCall& c) -> Outcome {
    // Entries here are addressed by agent and, in the commands below, by key as well, where the
    // memory files above take a single name.
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    return cmd::answer(agent_memory::list(agent),
                      [](const std::vector<agent_memory::AgentMemoryEntry>& v) { return agent_memory::to_json(v); });
  });
  register_body("agent_memory_read", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    const auto key = HALM_TRY(arg_text(c, "key"));
    return cmd::answer(agent_memory::read(agent, key), cmd::reply_text);
  });
  register_body("agent_memory_write", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    const auto key = HALM_TRY(arg_text(c, "key"));
    const auto value = HALM_TRY(arg_text(c, "value"));
    // Answers the list of texts that the write returns, where memory_write answers null; a caller
    // cannot treat the two replies alike.
    return cmd::answer(agent_memory::write(agent, key, value),
                      cmd::reply_text_list);
  });
  register_body("agent_memory_delete", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    const auto key = HALM_TRY(arg_text(c, "key"));
    return cmd::answer_null(agent_memory::remove(agent, key));
  });

  // ---- run records
  const RecordReader<RunOpen> open_reader = records::read_run_open;
  // The readers turn a JSON argument into a typed record. The bodies capture them by copy, because
  // they are called after this function has returned and its locals are gone; a capture by
  // reference would dangle.
  const RecordReader<NodePrepare> prepare_reader = records::read_node_prepare;
  const RecordReader<RunActuals> actuals_reader = records::read_run_actuals;
  const RecordReader<RunDeclareStamp> stamp_reader = records::read_run_declare_stamp;
  // This reader yields a whole vector, so the list of verdicts arrives as one argument and is read
  // in one step.
  const RecordReader<std::vector<VerdictRow>> verdicts_reader = records::read_verdicts;
  const RecordReader<TypedConstraint> constraint_reader = records::read_typed_constraint;

  // ---- runs
  register_body("run_open", [open_reader](const CommandCall& c) -> Outcome {
    // The record is read in full before run() is entered, so a malformed one is answered without
    // waiting for the journal lock. The other run-record bodies keep this order too.
    const auto open = HALM_TRY(arg_record(c, "open", open_reader));
    return run([&](sql::Db& db) { return run_open(db, open); });
  });
  register_body("run_output_put", [](const CommandCall& c) -> Outcome {
    // The fields are filled one after another and the first bad argument ends the body, so a
    // half-filled OutputPut never reaches the database. The order of the lines also decides which
    // error a caller sees when several arguments are wrong.
    OutputPut put;
    put.pack_id = HALM_TRY(arg_opt_text(c, "packId"));
    put.run_id = HALM_TRY(arg_text(c, "runId"));
    // Like the pack, node, attempt and tool call, the sequence number may be absent; it then stays
    // empty for run_output_put to deal with.
    put.seq = HALM_TRY(arg_opt_i64(c, "seq"));
    put.output_kind = HALM_TRY(arg_text(c, "outputKind"));
    put.node_id = HALM_TRY(arg_opt_text(c, "nodeId"));
    put.attempt_no = HALM_TRY(arg_opt_i64(c, "attemptNo"));
    put.tool_call_id = HALM_TRY(arg_opt_text(c, "toolCallId"));
    put.name = HALM_TRY(arg_text(c, "name"));
    put.schema_version = HALM_TRY(arg_i64(c, "schemaVersion"));
    put.content = HALM_TRY(arg_text(c, "content"));
    return run([&](sql::Db& db) { return run_output_put(db, put); });
  });
  register_body("run_prune_pack", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    return run([&](sql::Db& db) { return run_prune_pack(db, pack); });
  });
  register_body("run_prune_orphans", [](const CommandCall& c) -> Outcome {
    // The list names the packs that are still live. An empty list is passed on unchanged, so its
    // effect is up to run_prune_orphans.
    const auto live = HALM_TRY(arg_text_list(c, "livePackIds"));
    return run([&](sql::Db& db) { return run_prune_orphans(db, live); });
  });
  register_body("run_get", [](const CommandCall& c) -> Outcome {
    // Called run_id because a local named run would hide the helper used on the next line.
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    return run([&](sql::Db& db) { return run_get(db, run_id); });
  });
  register_body("runs_for_pack", [](const CommandCall& c) -> Outcome {
    const auto pack = HALM_TRY(arg_text(c, "packId"));
    // Time and status are optional filters, and an absent one travels on as an empty optional. The
    // limit below has to be given.
    const auto since = HALM_TRY(arg_opt_i64(c, "sinceMs"));
    const auto status = HALM_TRY(arg_opt_text(c, "status"));
    const auto limit = HALM_TRY(arg_size(c, "limit"));
    // SQLite's LIMIT is signed while the argument is not, so the count goes through sql::as_limit;
    // a plain cast would turn 2^64 - 1 into -1.
    return run([&](sql::Db& db) { return runs_for_pack(db, pack, since, status, sql::as_limit(limit)); });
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
    // The revision is passed on as sent. No comparison with the current one happens here, so any
    // ordering rule belongs to the operation.
    return run([&](sql::Db& db) { return run_advance_expected_revision(db, run_id, revision); });
  });
  register_body("run_finish", [actuals_reader](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto status = HALM_TRY(arg_text(c, "status"));
    const auto error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    // Absent actuals are accepted and passed on as empty, but actuals that are present have to
    // satisfy the reader, or the run is not finished at all.
    const auto actuals = HALM_TRY(arg_opt_record(c, "actuals", actuals_reader));
    return run([&](sql::Db& db) { return run_finish(db, run_id, status, error_class, actuals); });
  });
  register_body("run_refinish", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto status = HALM_TRY(arg_text(c, "status"));
    const auto error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    // No actuals are read here, so run_refinish has only the status and the error class to work
    // with.
    return run([&](sql::Db& db) { return run_refinish(db, run_id, status, error_class); });
  });
  register_body("run_verdicts_put", [verdicts_reader](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto pack = HALM_TRY(arg_opt_text(c, "packId"));
    // All rows are read before the operation starts, so one bad verdict rejects the call before
    // any of them is handed to the journal.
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
    // The pack id stays a separate argument beside the record, and nothing here checks it against
    // the record's own content.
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
    // The two versions have the same type, so swapping them would still compile; the schema
    // version comes first, then the minimum reader version.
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
    // The same care is needed here: dseq first, writer version second, both plain 64-bit integers.
    return run([&](sql::Db& db) { return pack_dseq_advance(db, pack, dseq, writer); });
  });

  // ---- asks and nodes
  register_body("run_park_ask", [](const CommandCall& c) -> Outcome {
    // The pack may be missing when an ask is parked, but the run and the ask may not.
    const auto pack = HALM_TRY(arg_opt_text(c, "packId"));
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto ask = HALM_TRY(arg_text(c, "askId"));
    return run([&](sql::Db& db) { return run_park_ask(db, pack, run_id, ask); });
  });
  register_body("run_by_ask", [](const CommandCall& c) -> Outcome {
    const auto ask = HALM_TRY(arg_text(c, "askId"));
    // The ask id alone is the lookup key; no pack or run narrows the search.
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
    // Three texts in a row, which the compiler cannot tell apart: pack, run, node.
    return run([&](sql::Db& db) { return node_find(db, pack, run_id, node); });
  });
  register_body("nodes_for_slot", [](const CommandCall& c) -> Outcome {
    const auto owner = HALM_TRY(arg_text(c, "ownerRunId"));
    const auto op = HALM_TRY(arg_text(c, "opId"));
    return run([&](sql::Db& db) { return nodes_for_slot(db, owner, op); });
  });
  register_body("nodes_by_state", [](const CommandCall& c) -> Outcome {
    const auto state = HALM_TRY(arg_text(c, "state"));
    // The state is plain text and is not checked against a list of known states here. The pack
    // list is required, though it may be empty.
    const auto packs = HALM_TRY(arg_text_list(c, "packIds"));
    return run([&](sql::Db& db) { return nodes_by_state(db, state, packs); });
  });
  register_body("node_committing", [](const CommandCall& c) -> Outcome {
    // Carries two run ids, the run that holds the node and the one in by_run_id. Both are
    // required, and neither is filled in from the other.
    AttemptStart start;
    start.run_id = HALM_TRY(arg_text(c, "runId"));
    start.node_id = HALM_TRY(arg_text(c, "nodeId"));
    start.by_run_id = HALM_TRY(arg_text(c, "byRunId"));
    start.tool_call_id = HALM_TRY(arg_opt_text(c, "toolCallId"));
    start.kind = HALM_TRY(arg_text(c, "kind"));
    // The hash and its schema version are optional independently of each other; nothing here
    // insists that they come as a pair.
    start.input_hash = HALM_TRY(arg_opt_text(c, "inputHash"));
    start.input_schema_version = HALM_TRY(arg_opt_i64(c, "inputSchemaVersion"));
    return run([&](sql::Db& db) { return node_committing(db, start); });
  });
  register_body("node_committed", [](const CommandCall& c) -> Outcome {
    NodeCommit commit;
    commit.run_id = HALM_TRY(arg_text(c, "runId"));
    commit.node_id = HALM_TRY(arg_text(c, "nodeId"));
    // Optional for a commit, whereas node_failed insists on the attempt number. The receipt is
    // required, so a commit cannot be recorded without one.
    commit.attempt_no = HALM_TRY(arg_opt_i64(c, "attemptNo"));
    commit.receipt = HALM_TRY(arg_text(c, "receipt"));
    commit.observed_revision = HALM_TRY(arg_opt_i64(c, "observedRevision"));
    commit.result_hash = HALM_TRY(arg_opt_text(c, "resultHash"));
    commit.result_schema_version = HALM_TRY(arg_opt_i64(c, "resultSchemaVersion"));
    return run([&](sql::Db& db) { return node_committed(db, commit); });
  });
  register_body("node_failed", [](const CommandCall& c) -> Outcome {
    NodeFailure failure;
    failure.run_id = HALM_TRY(arg_text(c, "runId"));
    failure.node_id = HALM_TRY(arg_text(c, "nodeId"));
    failure.attempt_no = HALM_TRY(arg_i64(c, "attemptNo"));
    failure.error_class = HALM_TRY(arg_text(c, "errorClass"));
    // Both the field and the argument key are spelled klass, as class is a reserved word in C++.
    // It is separate from error_class, and both have to be sent.
    failure.klass = HALM_TRY(arg_text(c, "klass"));
    return run([&](sql::Db& db) { return node_failed(db, failure); });
  });
  register_body("node_set_state", [](const CommandCall& c) -> Outcome {
    NodeStateChange change;
    change.run_id = HALM_TRY(arg_text(c, "runId"));
    change.node_id = HALM_TRY(arg_text(c, "nodeId"));
    // Only the new state is required beside the two ids. The current state is not looked up here,
    // so whether a change is allowed is for node_set_state to decide under the lock.
    change.state = HALM_TRY(arg_text(c, "state"));
    change.error_class = HALM_TRY(arg_opt_text(c, "errorClass"));
    change.observed_revision = HALM_TRY(arg_opt_i64(c, "observedRevision"));
    return run([&](sql::Db& db) { return node_set_state(db, change); });
  });
  register_body("node_reopen_budget", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    // Works on the run as a whole and takes no node id, unlike the tick below, which needs both
    // ids.
    return run([&](sql::Db& db) { return node_reopen_budget(db, run_id); });
  });
  register_body("node_reconcile_tick", [](const CommandCall& c) -> Outcome {
    const auto run_id = HALM_TRY(arg_text(c, "runId"));
    const auto node = HALM_TRY(arg_text(c, "nodeId"));
    return run([&](sql::Db& db) { return node_reconcile_tick(db, run_id, node); });
  });
}

}  // namespace halm::journal
