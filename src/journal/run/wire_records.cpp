/*
 * Turns JSON values into the request structs of the run journal and turns its rows back into JSON
 * text. On the way in, each public reader picks a spec, a table built once that ties a camelCase
 * key to a struct member and a value reader, and the value is walked against it. On the way out,
 * the writers name their members by hand and nest by calling one another. Nothing ties a spec to a
 * writer, so a record that travels both ways, such as VerdictRow, needs a new field added in both
 * places. The specs are the one shared state and do not change once built.
 */
#include "journal/run/wire_records.h"

#include "common/json_writer.h"
#include "common/record.h"
#include "common/wire.h"

namespace halm::journal::run {

namespace {

using wire::boolean;
using wire::i64;
using wire::RecordSpec;
using wire::text;

// Every field is required, so a partial set of figures is refused. A caller of run_finish that has
// no figures leaves out the whole `actuals` argument or sends null for it.
const RecordSpec<RunActuals>& actuals_spec() {
  // The static is built on the first call, which the language makes thread-safe, and lives until
  // the program ends, so the returned reference stays valid. The order of the calls below is also
  // the field order of the array form: tokensIn is element 0, rounds is element 4 and elapsedMs is
  // element 6. Moving or inserting a line changes what array senders must send.
  static const auto spec = RecordSpec<RunActuals>("RunActuals")
                               .required("tokensIn", &RunActuals::tokens_in, i64())
                               .required("tokensOut", &RunActuals::tokens_out, i64())
                               .required("cacheRead", &RunActuals::cache_read, i64())
                               .required("cacheWrite", &RunActuals::cache_write, i64())
                               .required("rounds", &RunActuals::rounds, i64())
                               .required("attempts", &RunActuals::attempts, i64())
                               .required("elapsedMs", &RunActuals::elapsed_ms, i64());
  return spec;
}

// Checks presence and value type only: relationKind may be any text, with or without the three
// relation ids. The request carries the manifest itself as manifestJson, while the RunRow reply
// names it by manifestHash and manifestSchemaVersion, so the two records do not mirror each other.
const RecordSpec<RunOpen>& run_open_spec() {
  // Optional and required fields are mixed, so in the array form an optional field without a value
  // still needs its place. startedMs is the eighteenth element even when manifestJson before it is
  // null.
  static const auto spec = RecordSpec<RunOpen>("RunOpen")
                               .required("runId", &RunOpen::run_id, text())
                               .optional("packId", &RunOpen::pack_id, text())
                               .required("ownerRunId", &RunOpen::owner_run_id, text())
                               .required("relationKind", &RunOpen::relation_kind, text())
                               .optional("relationRunId", &RunOpen::relation_run_id, text())
                               .optional("relationNodeId", &RunOpen::relation_node_id, text())
                               .optional("relationAskId", &RunOpen::relation_ask_id, text())
                               .required("door", &RunOpen::door, text())
                               .required("trigger", &RunOpen::trigger, text())
                               .required("surface", &RunOpen::surface, text())
                               .optional("agentId", &RunOpen::agent_id, text())
                               .optional("scheduleId", &RunOpen::schedule_id, text())
                               .optional("parentRunId", &RunOpen::parent_run_id, text())
                               .optional("parentNodeId", &RunOpen::parent_node_id, text())
                               .optional("planVersion", &RunOpen::plan_version, text())
                               .required("opPathPrefix", &RunOpen::op_path_prefix, text())
                               .optional("manifestJson", &RunOpen::manifest_json, text())
                               .required("startedMs", &RunOpen::started_ms, i64());
  return spec;
}

// planVersion is required here although RunOpen may leave it out. contentJson and
// contentSchemaVersion are each optional on their own, so this step accepts one without the other.
// The request also differs from the NodeRow reply: opPathPrefix is taken but not written back, and
// effectKey is written but cannot be sent.
const RecordSpec<NodePrepare>& node_prepare_spec() {
  static const auto spec = RecordSpec<NodePrepare>("NodePrepare")
                               .required("runId", &NodePrepare::run_id, text())
                               .required("nodeId", &NodePrepare::node_id, text())
                               .optional("packId", &NodePrepare::pack_id, text())
                               .required("ownerRunId", &NodePrepare::owner_run_id, text())
                               .optional("opId", &NodePrepare::op_id, text())
                               .required("opPathPrefix", &NodePrepare::op_path_prefix, text())
                               .required("planVersion", &NodePrepare::plan_version, text())
                               .required("kind", &NodePrepare::kind, text())
                               .optional("targetKind", &NodePrepare::target_kind, text())
                               .optional("targetId", &NodePrepare::target_id, text())
                               .optional("baseRevision", &NodePrepare::base_revision, i64())
                               .optional("remoteOpId", &NodePrepare::remote_op_id, text())
                               .optional("contentJson", &NodePrepare::content_json, text())
                               .optional("contentSchemaVersion", &NodePrepare::content_schema_version, i64());
  return spec;
}

// The stamp joins the run's identity and relation with the facts of its declaration. baseRevision
// is required here, unlike in NodePrepare, and snapshotComplete must be sent as a JSON boolean.
// The three proposal fields are independent optionals, so a declaration without a proposal omits
// them.
const RecordSpec<RunDeclareStamp>& stamp_spec() {
  using S = RunDeclareStamp;
  static const auto spec = RecordSpec<S>("RunDeclareStamp")
                               .required("runId", &S::run_id, text())
                               .required("relationKind", &S::relation_kind, text())
                               .optional("relationRunId", &S::relation_run_id, text())
                               .optional("relationNodeId", &S::relation_node_id, text())
                               .optional("relationAskId", &S::relation_ask_id, text())
                               .required("ownerRunId", &S::owner_run_id, text())
                               .required("planVersion", &S::plan_version, text())
                               .required("targetSnapshotHash", &S::target_snapshot_hash, text())
                               .required("targetSnapshotSchemaVersion", &S::target_snapshot_schema_version, i64())
                               .required("baseRevision", &S::base_revision, i64())
                               .required("snapshotComplete", &S::snapshot_complete, boolean())
                               .required("acceptanceSpecHash", &S::acceptance_spec_hash, text())
                               .required("acceptanceSpecSchemaVersion", &S::acceptance_spec_schema_version, i64())
                               .required("evaluatorVersion", &S::evaluator_version, text())
                               .optional("proposalRunId", &S::proposal_run_id, text())
                               .optional("proposalVerdict", &S::proposal_verdict, text())
                               .optional("proposalReason", &S::proposal_reason, text());
  return spec;
}

// target and actual are text whatever they measure, so a count of 12 travels as the string "12".
// evidenceRefs is required: a verdict without evidence sends an empty array, not a missing key.
const RecordSpec<VerdictRow>& verdict_spec() {
  static const auto spec = RecordSpec<VerdictRow>("VerdictRow")
                               .required("deliverableIdx", &VerdictRow::deliverable_idx, i64())
                               .required("predicateId", &VerdictRow::predicate_id, text())
                               .required("evaluatorVersion", &VerdictRow::evaluator_version, text())
                               .optional("target", &VerdictRow::target, text())
                               .optional("actual", &VerdictRow::actual, text())
                               .required("verdict", &VerdictRow::verdict, text())
                               .optional("reason", &VerdictRow::reason, text())
                               .required("evidenceRefs", &VerdictRow::evidence_refs, wire::list(text()));
  return spec;
}

// The rule is kept as a parsed JSON value of any shape, so its content is not checked here. When
// it is missing, the default is an empty optional, which the writer below leaves out again. It has
// to stay the last field: the array form is read by position, so seven elements end at createdMs
// and an eighth is the rule. In the `text` line, &C::text is the struct member while text() is the
// wire reader.
const RecordSpec<TypedConstraint>& constraint_spec() {
  using C = TypedConstraint;
  // `rule` is the one field the array form may leave out.
  static const auto spec = RecordSpec<C>("TypedConstraint")
                               .required("id", &C::id, text())
                               .required("scope", &C::scope, text())
                               .required("source", &C::source, text())
                               .required("status", &C::status, text())
                               .required("kind", &C::kind, text())
                               .required("text", &C::text, text())
                               .required("createdMs", &C::created_ms, i64())
                               .defaulted("rule", &C::rule, wire::optional(wire::any_json()), std::optional<wire::Value>());
  return spec;
}

// T comes from the spec and is also the result type, so a public reader that passes the spec of
// another record does not compile.
template <class T>
std::expected<T, std::string> read(const RecordSpec<T>& spec, const wire::Value& v) {
  // ByKey makes object members match by name, so the order in which the sender wrote them does not
  // matter. read_verdicts passes the same mode on its own call; keep the two alike, or lists and
  // single records would follow different rules.
  return wire::read_value(wire::record_ref(spec), v, wire::Members::ByKey);
}

}  // namespace

// These functions give each private spec a plain signature that the command table can wrap as a
// record reader. The spec itself stays in this file.
std::expected<RunOpen, std::string> read_run_open(const wire::Value& v) { return read(run_open_spec(), v); }
std::expected<NodePrepare, std::string> read_node_prepare(const wire::Value& v) { return read(node_prepare_spec(), v); }
std::expected<RunActuals, std::string> read_run_actuals(const wire::Value& v) { return read(actuals_spec(), v); }
std::expected<RunDeclareStamp, std::string> read_run_declare_stamp(const wire::Value& v) { return read(stamp_spec(), v); }
std::expected<TypedConstraint, std::string> read_typed_constraint(const wire::Value& v) {
  return read(constraint_spec(), v);
}
// Reads a whole list at once: the result is either all the rows or one error, so a bad element
// never yields a shortened list. It calls read_value directly because the shared read helper takes
// a single record spec.
std::expected<std::vector<VerdictRow>, std::string> read_verdicts(const wire::Value& v) {
  return wire::read_value(wire::list(wire::record_ref(verdict_spec())), v, wire::Members::ByKey);
}

// ---- writers

std::string to_json(const RunActuals& a) {
  // The order of the field calls is the order of the members in the text. The lambda captures by
  // reference, which is enough because the object is finished before json_object returns its
  // string.
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("tokensIn", a.tokens_in)
        .field("tokensOut", a.tokens_out)
        .field("cacheRead", a.cache_read)
        .field("cacheWrite", a.cache_write)
        .field("rounds", a.rounds)
        .field("attempts", a.attempts)
        .field("elapsedMs", a.elapsed_ms);
  });
}

std::string to_json(const RunRow& r) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    // The actuals are already JSON text when they reach the writer, so they go in through
    // field_raw. Passing them to field would write a quoted string in place of a nested object.
    w.field("runId", r.run_id)
        .field("packId", r.pack_id)
        .field("ownerRunId", r.owner_run_id)
        .field("relationKind", r.relation_kind)
        .field("relationRunId", r.relation_run_id)
        .field("relationNodeId", r.relation_node_id)
        .field("relationAskId", r.relation_ask_id)
        .field("door", r.door)
        .field("trigger", r.trigger)
        .field("surface", r.surface)
        .field("agentId", r.agent_id)
        .field("scheduleId", r.schedule_id)
        .field("parentRunId", r.parent_run_id)
        .field("parentNodeId", r.parent_node_id)
        .field("planVersion", r.plan_version)
        .field("opPathPrefix", r.op_path_prefix)
        .field("manifestHash", r.manifest_hash)
        .field("manifestSchemaVersion", r.manifest_schema_version)
        .field("status", r.status)
        .field("errorClass", r.error_class)
        .field("startedMs", r.started_ms)
        .field("terminalMs", r.terminal_ms)
        .field_raw("actuals", to_json(r.actuals))
        .field("createdMs", r.created_ms)
        .field("updatedMs", r.updated_ms);
  });
}

std::string to_json(const NodeRow& n) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    // The receipt goes through field, not field_raw, so receipt text is written as an escaped JSON
    // string. A reader that expects structure inside it has to parse that string itself.
    w.field("runId", n.run_id)
        .field("nodeId", n.node_id)
        .field("packId", n.pack_id)
        .field("ownerRunId", n.owner_run_id)
        .field("opId", n.op_id)
        .field("planVersion", n.plan_version)
        .field("effectKey", n.effect_key)
        .field("kind", n.kind)
        .field("targetKind", n.target_kind)
        .field("targetId", n.target_id)
        .field("baseRevision", n.base_revision)
        .field("observedRevision", n.observed_revision)
        .field("remoteOpId", n.remote_op_id)
        .field("contentBlobHash", n.content_blob_hash)
        .field("contentSchemaVersion", n.content_schema_version)
        .field("state", n.state)
        .field("errorClass", n.error_class)
        .field("attemptCount", n.attempt_count)
        .field("reconcileCount", n.reconcile_count)
        .field("receipt", n.receipt)
        .field("preparedMs", n.prepared_ms)
        .field("committingMs", n.committing_ms)
        .field("terminalMs", n.terminal_ms)
        .field("createdMs", n.created_ms)
        .field("updatedMs", n.updated_ms);
  });
}

// An attempt points to its input, result and receipt by blob hash and does not embed them. Schema
// versions accompany the input and result hashes, but not the receipt hash.
std::string to_json(const AttemptRow& a) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("packId", a.pack_id)
        .field("runId", a.run_id)
        .field("nodeId", a.node_id)
        .field("attemptNo", a.attempt_no)
        .field("byRunId", a.by_run_id)
        .field("toolCallId", a.tool_call_id)
        .field("kind", a.kind)
        .field("state", a.state)
        .field("startedMs", a.started_ms)
        .field("endedMs", a.ended_ms)
        .field("inputBlobHash", a.input_blob_hash)
        .field("inputSchemaVersion", a.input_schema_version)
        .field("resultBlobHash", a.result_blob_hash)
        .field("resultSchemaVersion", a.result_schema_version)
        .field("receiptBlobHash", a.receipt_blob_hash)
        .field("errorClass", a.error_class)
        .field("effectMayHaveCommitted", a.effect_may_have_committed);
  });
}

// Describes an output without its content: blobHash names the stored bytes, and `bytes` and
// schemaVersion go with it. The content sent to run_output_put is therefore not echoed in this
// record.
std::string to_json(const OutputRow& o) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("packId", o.pack_id)
        .field("runId", o.run_id)
        .field("seq", o.seq)
        .field("outputKind", o.output_kind)
        .field("nodeId", o.node_id)
        .field("attemptNo", o.attempt_no)
        .field("toolCallId", o.tool_call_id)
        .field("name", o.name)
        .field("blobHash", o.blob_hash)
        .field("schemaVersion", o.schema_version)
        .field("bytes", o.bytes)
        .field("createdMs", o.created_ms);
  });
}

std::string to_json(const RunSnapshot& s) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    // Each nested part is rendered by its own to_json overload and inserted raw. The lists use the
    // header's vector template, so a run without nodes gives "nodes":[] and not null. parkedAskId
    // is a plain value, which is why it alone goes through field.
    w.field_raw("run", to_json(s.run))
        .field_raw("nodes", to_json(s.nodes))
        .field_raw("attempts", to_json(s.attempts))
        .field_raw("outputs", to_json(s.outputs))
        .field("parkedAskId", s.parked_ask_id);
  });
}

// Not a mirror of the stamp that was sent: the run id, relation, owner and plan version are left
// out, and expectedRevision is added. That value is written beside baseRevision, so the reader can
// see both when they differ.
std::string to_json(const RunDeclaration& d) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("targetSnapshotHash", d.target_snapshot_hash)
        .field("targetSnapshotSchemaVersion", d.target_snapshot_schema_version)
        .field("baseRevision", d.base_revision)
        .field("snapshotComplete", d.snapshot_complete)
        .field("acceptanceSpecHash", d.acceptance_spec_hash)
        .field("acceptanceSpecSchemaVersion", d.acceptance_spec_schema_version)
        .field("evaluatorVersion", d.evaluator_version)
        .field("proposalRunId", d.proposal_run_id)
        .field("proposalVerdict", d.proposal_verdict)
        .field("proposalReason", d.proposal_reason)
        .field("expectedRevision", d.expected_revision);
  });
}

// Joins values that arrive by two commands: pack_schema_stamp takes the schema and minimum reader
// versions, and pack_dseq_advance takes dseq.
std::string to_json(const PackSchemaRow& p) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("schemaVersion", p.schema_version)
        .field("minReaderVersion", p.min_reader_version)
        .field("dseq", p.dseq);
  });
}

// Uses the same eight keys in the same order as verdict_spec. A change to one side has to be made
// on the other, or rows read from the journal could no longer be sent back in the same form.
std::string to_json(const VerdictRow& v) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("deliverableIdx", v.deliverable_idx)
        .field("predicateId", v.predicate_id)
        .field("evaluatorVersion", v.evaluator_version)
        .field("target", v.target)
        .field("actual", v.actual)
        .field("verdict", v.verdict)
        .field("reason", v.reason)
        .field_raw("evidenceRefs", wire::json_array(v.evidence_refs));
  });
}

std::string to_json(const TypedConstraint& c) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("id", c.id)
        .field("scope", c.scope)
        .field("source", c.source)
        .field("status", c.status)
        .field("kind", c.kind)
        .field("text", c.text)
        .field("createdMs", c.created_ms);
    // An absent rule adds no member at all, in contrast to the null written for other absent
    // values. Keys are sorted, so equal rules give equal text: {"b":1,"a":2} is written as
    // {"a":2,"b":1}.
    if (c.rule) w.field_raw("rule", wire::write_compact_sorted(*c.rule));
  });
}

std::string to_json(const PruneReport& p) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("runs", p.runs)
        .field("nodes", p.nodes)
        .field("attempts", p.attempts)
        .field("outputs", p.outputs)
        .field("entries", p.entries)
        .field("events", p.events)
        .field("blobs", p.blobs);
  });
}

std::string to_json(const OutputPutResult& r) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    // The reference type has its writer in the database namespace, hence the qualified call. Its
    // result is JSON text already and is inserted raw, giving an object inside the reply.
    w.field("seq", r.seq).field_raw("ref", database::to_json(r.ref));
  });
}

}  // namespace halm::journal::run
