// The run-record wire records: readers against exact messages, writers against golden JSON.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/wire.h"
#include "journal/run/wire_records.h"

namespace halm::journal::run {
namespace {

// Runs the reader called `which` on the text and flattens its outcome to a string, so that one
// table can mix readers with different result types. Text that does not parse and an unknown
// reader name come back as strings no row expects, so a typing slip in a row fails instead of
// passing.
std::string read_error(const std::string& which, const std::string& json) {
  auto v = wire::parse(json);
  if (!v) return "bad test JSON: " + v.error().message;
  // Generic because each reader returns its own result type; it needs an error that converts to a
  // string, unlike the parse error above, which keeps its text in `message`. The record read is
  // dropped, so "ok" proves acceptance only, not that values reached the right fields.
  auto check = [](auto r) { return r ? std::string("ok") : r.error(); };
  if (which == "RunActuals") return check(read_run_actuals(*v));
  if (which == "RunOpen") return check(read_run_open(*v));
  if (which == "NodePrepare") return check(read_node_prepare(*v));
  if (which == "RunDeclareStamp") return check(read_run_declare_stamp(*v));
  if (which == "verdicts") return check(read_verdicts(*v));
  if (which == "TypedConstraint") return check(read_typed_constraint(*v));
  return "unknown reader";
}

constexpr const char* kActuals7 = R"({"tokensIn":1,"tokensOut":2,"cacheRead":3,"cacheWrite":4,"rounds":5,"attempts":6,"elapsedMs":7})";
// Left without its closing brace so that a row can finish the object itself. The six keys are
// enough for NodePrepare: closed with a bare brace it reads as "ok", while the array form must
// hold all 14 positions, with null for the unset ones.
constexpr const char* kNode = R"({"runId":"r","nodeId":"n","ownerRunId":"r","opPathPrefix":"","planVersion":"v1","kind":"landing")";
constexpr const char* kOpen = R"({"runId":"r","ownerRunId":"r","relationKind":"k","door":"d","trigger":"t","surface":"s","opPathPrefix":"","startedMs":1)";
// Already holds snapshotComplete and baseRevision, so the rows that append either key make a
// repeated key. They rely on the last value winning: true followed by 1 is refused as integer `1`;
// if the first value won, the row would read "ok".
constexpr const char* kStamp =
    R"({"runId":"r","relationKind":"k","ownerRunId":"r","planVersion":"v1","targetSnapshotHash":"h","targetSnapshotSchemaVersion":1,"baseRevision":5,"snapshotComplete":true,"acceptanceSpecHash":"a","acceptanceSpecSchemaVersion":1,"evaluatorVersion":"e")";
// evidenceRefs is present here as an empty list, so a row that appends it again replaces it.
// Closing the object with "},3]" instead gives a list whose second element is not a record.
constexpr const char* kVerdict = R"({"deliverableIdx":0,"predicateId":"p","evaluatorVersion":"e","verdict":"fail","evidenceRefs":[])";

// Readers take an object by exact key or an array by position. In objects a wrong type is reported
// before a missing field: {"tokensIn":3.0} complains about 3.0 although six fields are absent.
// Missing fields follow the record's order, so {} names tokensIn and {"tokensIn":1} names
// tokensOut. Unknown keys are skipped, which is why "TokensIn" still leaves tokensIn missing.
TEST(RunRecordReaders, InputsAgainstExactMessages) {
  // Copied into strings because the rows append to them with +, which does not work between two
  // character pointers.
  const std::string open = kOpen, node = kNode, stamp = kStamp, verdict = kVerdict;
  struct Case {
    std::string reader;
    std::string json;
    // Either "ok" or the complete message, compared character for character, so rewording a
    // reader's error breaks rows here. The number rows mark the edges of i64: 9223372036854775808
    // is one past the largest and is an invalid value, -9223372036854775808 is the smallest and
    // passes, and 3.0 is refused although it is whole.
    std::string want;
  } cases[] = {
      {"RunActuals", kActuals7, "ok"},
      {"RunActuals", "[1,2,3,4,5,6,7]", "ok"},
      {"RunActuals", "{}", "missing field `tokensIn`"},
      {"RunActuals", R"({"tokensIn":1})", "missing field `tokensOut`"},
      {"RunActuals", R"({"tokens_in":1,"TokensIn":2})", "missing field `tokensIn`"},
      {"RunActuals", "[1,2,3]", "invalid length 3, expected struct RunActuals with 7 elements"},
      {"RunActuals", "[]", "invalid length 0, expected struct RunActuals with 7 elements"},
      {"RunActuals", "[1,2,3,4,5,6,7,8]", "invalid length 8, expected fewer elements in array"},
      {"RunActuals", "5", "invalid type: integer `5`, expected struct RunActuals"},
      {"RunActuals", R"({"tokensIn":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {"RunActuals", R"({"tokensIn":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"RunActuals", R"({"tokensIn":"7"})", "invalid type: string \"7\", expected i64"},
      {"RunActuals", R"({"tokensIn":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {"RunActuals", R"([-3,0,0,0,0,0,-9223372036854775808])", "ok"},
      // Objects are walked in key order: the wrong value whose key sorts first is reported.
      {"RunActuals", R"({"tokensIn":"x","attempts":"y"})", "invalid type: string \"y\", expected i64"},
      // A repeated key: the last value counts.
      {"RunActuals", R"({"tokensIn":"x","tokensIn":1,"tokensOut":2,"cacheRead":3,"cacheWrite":4,"rounds":5,"attempts":6,"elapsedMs":7})", "ok"},
      {"RunActuals", R"({"tokensIn":1,"tokensIn":"x","tokensOut":2,"cacheRead":3,"cacheWrite":4,"rounds":5,"attempts":6,"elapsedMs":7})",
       "invalid type: string \"x\", expected i64"},
      {"NodePrepare", node + "}", "ok"},
      {"NodePrepare", R"({"runId":"r","nodeId":"n","ownerRunId":"r","opPathPrefix":"","planVersion":"v1"})", "missing field `kind`"},
      {"NodePrepare", R"({"runId":7,"nodeId":"n","ownerRunId":"r","opPathPrefix":"","planVersion":"v1","kind":8})",
       "invalid type: integer `8`, expected a string"},
      {"NodePrepare", "null", "invalid type: null, expected struct NodePrepare"},
      {"NodePrepare", R"(["r","n",null,"r",null,"","v1","landing",null,null,null,null,null])",
       "invalid length 13, expected struct NodePrepare with 14 elements"},
      {"RunOpen", open + "}", "ok"},
      {"RunOpen", open + R"(,"planVersion":null})", "ok"},
      {"RunOpen", R"({"runId":"r","ownerRunId":"r","relationKind":"k","door":"d","trigger":"t","startedMs":1})", "missing field `surface`"},
      {"RunOpen", R"({"runId":"r","ownerRunId":"r","relationKind":"k","door":"d","trigger":"t","surface":"s","opPathPrefix":"","startedMs":null})",
       "invalid type: null, expected i64"},
      {"RunOpen", R"(["r",null,"r","k",null,null,null,"d","t","s",null,null,null,null,null,"",null,1])", "ok"},
      {"RunOpen", R"([null,null,"r","k",null,null,null,"d","t","s",null,null,null,null,null,"",null,1])",
       "invalid type: null, expected a string"},
      {"RunDeclareStamp", stamp + "}", "ok"},
      {"RunDeclareStamp", "null", "invalid type: null, expected struct RunDeclareStamp"},
      {"RunDeclareStamp", R"({"runId":"r","relationKind":"k","planVersion":"v"})", "missing field `ownerRunId`"},
      {"RunDeclareStamp", stamp + R"(,"snapshotComplete":1})", "invalid type: integer `1`, expected a boolean"},
      {"RunDeclareStamp", stamp + R"(,"baseRevision":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {"RunDeclareStamp", R"(["r","k",null,null,null,"r","v1","h",1,5,true,"a",1,"e",null,null])",
       "invalid length 16, expected struct RunDeclareStamp with 17 elements"},
      {"RunDeclareStamp", R"(["r","k",null,null,null,"r","v1","h",1,5,true,"a",1,"e",null,null,null,null])",
       "invalid length 18, expected fewer elements in array"},
      {"verdicts", "[]", "ok"},
      {"verdicts", "{}", "invalid type: map, expected a sequence"},
      {"verdicts", "null", "invalid type: null, expected a sequence"},
      {"verdicts", "[" + verdict + "},3]", "invalid type: integer `3`, expected struct VerdictRow"},
      {"verdicts", R"([[0,"p","e",null,null,"pass",null,["x"]]])", "ok"},
      {"verdicts", R"([[0,"p","e",null,null,"pass",null]])", "invalid length 7, expected struct VerdictRow with 8 elements"},
      {"verdicts", R"([{"deliverableIdx":0,"predicateId":"p","evaluatorVersion":"e","verdict":"fail"}])", "missing field `evidenceRefs`"},
      {"verdicts", "[" + verdict + R"(,"evidenceRefs":null}])", "invalid type: null, expected a sequence"},
      {"verdicts", "[" + verdict + R"(,"evidenceRefs":[1]}])", "invalid type: integer `1`, expected a string"},
      {"TypedConstraint", R"({"id":"c","scope":"pack","source":"s","status":"active","kind":"soft","text":"t","createdMs":1,"rule":null})", "ok"},
      {"TypedConstraint", R"(["c","pack","s","active","soft","t",1])", "ok"},
      {"TypedConstraint", R"(["c","pack","s","active","hard","t",1,{"type":"revision"}])", "ok"},
      {"TypedConstraint", R"(["c","pack","s","active","soft","t",1,null,0])", "invalid length 9, expected fewer elements in array"},
      {"TypedConstraint", R"(["c","pack","s","active","soft","t"])", "invalid length 6, expected struct TypedConstraint with 8 elements"},
      {"TypedConstraint", R"({"id":"c","scope":"pack","source":"s","status":"active","kind":5,"text":"t","createdMs":true})",
       "invalid type: boolean `true`, expected i64"},
  };
  // All rows share this one check, so the reader and its JSON are printed to tell which row
  // failed. EXPECT lets the remaining rows run after a failure.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.reader, c.json), c.want) << c.reader << " " << c.json;

  // The table sees only "ok", so this case looks inside the record. The parse result is
  // dereferenced at once, which means the literal has to stay valid JSON.
  auto rule = read_typed_constraint(*wire::parse(
      R"({"id":"c","scope":"pack","source":"s","status":"active","kind":"hard","text":"t","createdMs":1,"rule":{"type":"form_rule","forbidMarks":["b"]}})"));
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(rule.has_value());
  // The first dereference reaches the record, the second its optional rule. Keys keep their input
  // order, type before forbidMarks; a sorted writer would swap them.
  EXPECT_EQ(wire::write_compact(*rule->rule), R"({"type":"form_rule","forbidMarks":["b"]})");  // passed on as parsed
}

// Compares whole strings, so key order, spacing and the form of unset fields are all fixed. Unset
// optionals are written as null, except the rule of a constraint, which is left out.
TEST(RunRecordWriters, GoldenJson) {
  RunRow run;
  run.run_id = "r\x1f\t/é\"";
  run.owner_run_id = "o";
  run.relation_kind = "root";
  run.door = "d";
  run.trigger = "t";
  run.surface = "s";
  run.plan_version = "v1";
  run.status = "done";
  run.started_ms = 1;
  // A negative time is still a set value and must appear as -1, not null.
  run.terminal_ms = -1;
  run.actuals = RunActuals{5, 0, 0, 0, 0, 0, 0};
  run.created_ms = 2;
  run.updated_ms = 3;
  // Kept in a variable because the snapshot below must embed exactly the same text for its run.
  const std::string run_json =
      R"({"runId":"r\u001f\t/é\"","packId":null,"ownerRunId":"o","relationKind":"root","relationRunId":null,)"
      R"("relationNodeId":null,"relationAskId":null,"door":"d","trigger":"t","surface":"s","agentId":null,)"
      R"("scheduleId":null,"parentRunId":null,"parentNodeId":null,"planVersion":"v1","opPathPrefix":"",)"
      R"("manifestHash":null,"manifestSchemaVersion":null,"status":"done","errorClass":null,"startedMs":1,)"
      R"("terminalMs":-1,"actuals":{"tokensIn":5,"tokensOut":0,"cacheRead":0,"cacheWrite":0,"rounds":0,)"
      R"("attempts":0,"elapsedMs":0},"createdMs":2,"updatedMs":3})";
  EXPECT_EQ(to_json(run), run_json);

  NodeRow node;
  node.run_id = "r";
  node.node_id = "n";
  node.owner_run_id = "r";
  node.plan_version = "v1";
  node.kind = "step";
  node.state = "committed";
  // The receipt is a string that happens to hold JSON. It is written as an escaped string, not as
  // a nested object, in contrast to a constraint's rule.
  node.receipt = R"({"packId":"p"})";
  node.base_revision = -5;
  // Fields not set above show their defaults: the counters and createdMs and updatedMs give 0,
  // while preparedMs, committingMs and terminalMs give null.
  EXPECT_EQ(to_json(node),
            R"({"runId":"r","nodeId":"n","packId":null,"ownerRunId":"r","opId":null,"planVersion":"v1",)"
            R"("effectKey":null,"kind":"step","targetKind":null,"targetId":null,"baseRevision":-5,)"
            R"("observedRevision":null,"remoteOpId":null,"contentBlobHash":null,"contentSchemaVersion":null,)"
            R"("state":"committed","errorClass":null,"attemptCount":0,"reconcileCount":0,)"
            R"("receipt":"{\"packId\":\"p\"}","preparedMs":null,"committingMs":null,"terminalMs":null,)"
            R"("createdMs":0,"updatedMs":0})");

  AttemptRow att;
  att.run_id = "r";
  att.node_id = "n";
  att.attempt_no = 1;
  att.by_run_id = "r";
  att.kind = "k";
  att.state = "failed";
  att.effect_may_have_committed = true;
  OutputRow out;
  out.run_id = "r";
  out.seq = 1;
  out.output_kind = "text";
  out.name = "o";
  out.blob_hash = "h";
  out.schema_version = 1;
  out.bytes = 3;
  // Filled by position: run, nodes, attempts, outputs, parked ask. The empty node list must come
  // out as [] and the absent ask as null.
  RunSnapshot snap{run, {}, {att}, {out}, std::nullopt};
  EXPECT_EQ(to_json(snap),
            R"({"run":)" + run_json +
                R"(,"nodes":[],"attempts":[{"packId":null,"runId":"r","nodeId":"n","attemptNo":1,"byRunId":"r",)"
                R"("toolCallId":null,"kind":"k","state":"failed","startedMs":0,"endedMs":null,"inputBlobHash":null,)"
                R"("inputSchemaVersion":null,"resultBlobHash":null,"resultSchemaVersion":null,"receiptBlobHash":null,)"
                R"("errorClass":null,"effectMayHaveCommitted":true}],"outputs":[{"packId":null,"runId":"r","seq":1,)"
                R"("outputKind":"text","nodeId":null,"attemptNo":null,"toolCallId":null,"name":"o","blobHash":"h",)"
                R"("schemaVersion":1,"bytes":3,"createdMs":0}],"parkedAskId":null})");

  // A declaration with nothing set still writes all eleven keys as null, whereas an absent
  // declaration, checked next, is a single null.
  EXPECT_EQ(to_json(RunDeclaration{}),
            R"({"targetSnapshotHash":null,"targetSnapshotSchemaVersion":null,"baseRevision":null,)"
            R"("snapshotComplete":null,"acceptanceSpecHash":null,"acceptanceSpecSchemaVersion":null,)"
            R"("evaluatorVersion":null,"proposalRunId":null,"proposalVerdict":null,"proposalReason":null,)"
            R"("expectedRevision":null})");
  EXPECT_EQ(to_json(std::optional<RunDeclaration>{}), "null");
  // Zero versions are written as 0, and the 7 shows that the third position is dseq.
  EXPECT_EQ(to_json(PackSchemaRow{0, 0, 7}), R"({"schemaVersion":0,"minReaderVersion":0,"dseq":7})");

  // The positions match the array form that the verdict reader accepts: index, predicate,
  // evaluator, target, actual, verdict, reason, evidence.
  VerdictRow v{2, "p", "e", std::nullopt, "a", "unknown", std::nullopt, {}};
  EXPECT_EQ(to_json(std::vector<VerdictRow>{v}),
            R"([{"deliverableIdx":2,"predicateId":"p","evaluatorVersion":"e","target":null,"actual":"a",)"
            R"("verdict":"unknown","reason":null,"evidenceRefs":[]}])");
  EXPECT_EQ(to_json(std::vector<VerdictRow>{}), "[]");

  // Without a rule the key is dropped altogether. The reader accepts both a missing rule and a
  // null one.
  TypedConstraint soft{"c", "pack", "s", "active", "soft", "t", 1, std::nullopt};
  EXPECT_EQ(to_json(soft), R"({"id":"c","scope":"pack","source":"s","status":"active","kind":"soft","text":"t","createdMs":1})");
  TypedConstraint hard = soft;
  hard.kind = "hard";
  // The keys are deliberately out of order, at the top and inside the list. The expected text has
  // them sorted at both levels (forbidMarks, note, type and a, z), but the list keeps "x" first.
  // This differs from write_compact on a parsed rule, which keeps the input order.
  hard.rule = *wire::parse(R"({"type":"form_rule","forbidMarks":["x",{"z":1,"a":2}],"note":3})");
  EXPECT_EQ(to_json(hard),
            R"({"id":"c","scope":"pack","source":"s","status":"active","kind":"hard","text":"t","createdMs":1,)"
            R"("rule":{"forbidMarks":["x",{"a":2,"z":1}],"note":3,"type":"form_rule"}})");

  // Seven different numbers, so two swapped counters would change the text.
  EXPECT_EQ(to_json(PruneReport{1, 2, 3, 4, 5, 6, 7}),
            R"({"runs":1,"nodes":2,"attempts":3,"outputs":4,"entries":5,"events":6,"blobs":7})");
  EXPECT_EQ(to_json(OutputPutResult{3, {"h", 4, 1}}), R"({"seq":3,"ref":{"hash":"h","bytes":4,"schemaVersion":1}})");
}

}  // namespace
}  // namespace halm::journal::run
