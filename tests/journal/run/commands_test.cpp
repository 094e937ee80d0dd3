// The run journal's commands through the dispatcher: their registration and
// argument frame, and one run from opening to pruning.
#include <string>

#include <gtest/gtest.h>

#include "journal/command_calls.h"
#include "storage/effect_id.h"

namespace halm::journal::run {
namespace {

using testing::Arg;
using testing::cli;
using testing::fails;
using testing::ok;

// The closing brace is left off so that a caller can append more keys. The scenario adds a second
// runId and ownerRunId this way and relies on the later duplicate winning: with the first one, the
// declaration would go to run "r", which was never opened.
constexpr const char* kStamp =
    R"({"runId":"r","relationKind":"k","ownerRunId":"r","planVersion":"v1","targetSnapshotHash":"h","targetSnapshotSchemaVersion":1,"baseRevision":5,"snapshotComplete":true,"acceptanceSpecHash":"a","acceptanceSpecSchemaVersion":1,"evaluatorVersion":"e")";

// The order of the keys matters as well as their types, since it decides which missing key is
// reported first. The table does not hold every key a command takes: the scenario below also
// passes toolCallId to node_committing and actuals to run_finish.
TEST(RunCommands, RegisteredWithArgumentOrder) {
  constexpr auto A = cmd::Mode::Async;
  testing::expect_registered({
      {"run_open", A, {{"open", Arg::Record}}},
      {"run_output_put", A,
       {{"runId", Arg::Text}, {"outputKind", Arg::Text}, {"name", Arg::Text}, {"schemaVersion", Arg::Number},
        {"content", Arg::Text}}},
      {"run_prune_pack", A, {{"packId", Arg::Text}}},
      {"run_prune_orphans", A, {{"livePackIds", Arg::TextList}}},
      {"run_get", A, {{"runId", Arg::Text}}},
      {"runs_for_pack", A, {{"packId", Arg::Text}, {"limit", Arg::Number}}},
      {"run_declare", A, {{"stamp", Arg::Record}}},
      {"run_declaration_get", A, {{"runId", Arg::Text}}},
      {"run_advance_expected_revision", A, {{"runId", Arg::Text}, {"revision", Arg::Number}}},
      {"run_finish", A, {{"runId", Arg::Text}, {"status", Arg::Text}}},
      {"run_refinish", A, {{"runId", Arg::Text}, {"status", Arg::Text}}},
      {"run_verdicts_put", A, {{"runId", Arg::Text}, {"verdicts", Arg::Record}}},
      {"run_verdicts_get", A, {{"runId", Arg::Text}}},
      {"pack_constraint_put", A, {{"packId", Arg::Text}, {"constraint", Arg::Record}}},
      {"pack_constraints_list", A, {{"packId", Arg::Text}}},
      {"pack_schema_stamp", A, {{"packId", Arg::Text}, {"schemaVersion", Arg::Number}, {"minReaderVersion", Arg::Number}}},
      {"pack_schema_get", A, {{"packId", Arg::Text}}},
      {"pack_dseq_advance", A, {{"packId", Arg::Text}, {"dseq", Arg::Number}, {"writerVersion", Arg::Number}}},
      {"run_park_ask", A, {{"runId", Arg::Text}, {"askId", Arg::Text}}},
      {"run_by_ask", A, {{"askId", Arg::Text}}},
      {"node_prepare", A, {{"prepare", Arg::Record}}},
      {"node_find", A, {{"packId", Arg::Text}, {"runId", Arg::Text}, {"nodeId", Arg::Text}}},
      {"nodes_for_slot", A, {{"ownerRunId", Arg::Text}, {"opId", Arg::Text}}},
      {"nodes_by_state", A, {{"state", Arg::Text}, {"packIds", Arg::TextList}}},
      {"node_committing", A, {{"runId", Arg::Text}, {"nodeId", Arg::Text}, {"byRunId", Arg::Text}, {"kind", Arg::Text}}},
      {"node_committed", A, {{"runId", Arg::Text}, {"nodeId", Arg::Text}, {"receipt", Arg::Text}}},
      {"node_failed", A,
       {{"runId", Arg::Text}, {"nodeId", Arg::Text}, {"attemptNo", Arg::Number}, {"errorClass", Arg::Text},
        {"klass", Arg::Text}}},
      {"node_set_state", A, {{"runId", Arg::Text}, {"nodeId", Arg::Text}, {"state", Arg::Text}}},
      {"node_reopen_budget", A, {{"runId", Arg::Text}}},
      {"node_reconcile_tick", A, {{"runId", Arg::Text}, {"nodeId", Arg::Text}}},
  });
}

TEST(RunCommands, ArgumentFrame) {
  EXPECT_EQ(fails("run_by_ask", "{}"),
            "invalid args `askId` for command `run_by_ask`: command run_by_ask missing required key askId");
  // Several keys are missing here; runId is named because it comes first in the registered order.
  EXPECT_EQ(fails("node_failed", R"({"nodeId":"n"})"),
            "invalid args `runId` for command `node_failed`: command node_failed missing required key runId");
  // A negative limit is refused while the arguments are decoded, so it does not reach the store,
  // where runs_for_pack itself accepts -1.
  EXPECT_EQ(fails("runs_for_pack", R"({"packId":"p","limit":-1})"),
            "invalid args `limit` for command `runs_for_pack`: invalid value: integer `-1`, expected usize");
  // A number written with a fraction is refused even when it is whole, so callers must send 3 and
  // not 3.0.
  EXPECT_EQ(fails("run_advance_expected_revision", R"({"runId":"r","revision":3.0})"),
            "invalid args `revision` for command `run_advance_expected_revision`: invalid type: floating point `3.0`, expected i64");
  EXPECT_EQ(fails("node_prepare", R"({"prepare":null})"),
            "invalid args `prepare` for command `node_prepare`: invalid type: null, expected struct NodePrepare");
  // Leaving out actuals and sending an empty object are different things: once the object is
  // there, its fields are required.
  EXPECT_EQ(fails("run_finish", R"({"runId":"r","status":"done","actuals":{}})"),
            "invalid args `actuals` for command `run_finish`: missing field `tokensIn`");
  EXPECT_EQ(fails("nodes_by_state", R"({"state":"x","packIds":null})"),
            "invalid args `packIds` for command `nodes_by_state`: invalid type: null, expected a sequence");
  // Unknown keys are ignored, and a state that no node has gives an empty list instead of an
  // error.
  EXPECT_EQ(ok("nodes_by_state", R"({"state":"no-such-state","packIds":[],"Extra":1})"), "[]");
  EXPECT_EQ(ok("run_get", R"({"runId":"missing"})"), "null");
}

// Each step builds on rows left by earlier ones, so the order is fixed. Several checks count whole
// tables, so rows left in the journal by another test would make them fail.
TEST(RunCommands, ScenarioFromOpenToPrune) {
  const std::string run_json = ok("run_open", std::string(R"({"open":)") +
                                                  R"({"runId":"s1","packId":"pk","ownerRunId":"s1","relationKind":"root","door":"d","trigger":"t","surface":"s","opPathPrefix":"doc/","manifestJson":"{}","startedMs":10}})");
  auto run = wire::parse(run_json);
  ASSERT_TRUE(run.has_value());
  // No plan version was sent; the first run of an owner gets v1.
  EXPECT_EQ(run->find("planVersion")->str(), "v1");
  EXPECT_EQ(run->find("manifestHash")->str(), testing::sha256sum_of("{}"));
  EXPECT_EQ(ok("run_declare", std::string(R"({"stamp":)") + kStamp + R"(,"runId":"s1","ownerRunId":"s1"}})"), "null");
  // The expected revision starts as the baseRevision of the stamp, which is 5.
  EXPECT_EQ(ok("run_declaration_get", R"({"runId":"s1"})").find(R"("expectedRevision":5)") != std::string::npos, true);

  auto node = wire::parse(ok("node_prepare",
                             R"({"prepare":{"runId":"s1","nodeId":"n1","packId":"pk","ownerRunId":"s1","opPathPrefix":"doc/","planVersion":"v1","kind":"landing","contentJson":"body"}})"));
  ASSERT_TRUE(node.has_value());
  // The op id is the prefix "doc/" plus the first free number. The effect key is then computed
  // from owner run, op id and plan version, so it can be recomputed from the row.
  EXPECT_EQ(node->find("opId")->str(), "doc/w1");
  EXPECT_EQ(node->find("effectKey")->str(), storage::effect_id("s1", "doc/w1", "v1"));
  // The result is the attempt number, which node_committed has to name in its next call.
  EXPECT_EQ(ok("node_committing", R"({"runId":"s1","nodeId":"n1","byRunId":"s1","toolCallId":"t1","kind":"write"})"), "1");
  EXPECT_EQ(ok("node_committed",
                R"({"runId":"s1","nodeId":"n1","attemptNo":1,"receipt":"{\"ok\":true}","observedRevision":6})"),
            "null");
  EXPECT_EQ(fails("node_committing", R"({"runId":"s1","nodeId":"n1","byRunId":"s1","kind":"write"})"),
            "node_committing: node s1/n1 is committed, not prepared");
  // The reference describes the stored content: "forty-two" is 9 bytes long and is addressed by
  // its SHA-256.
  EXPECT_EQ(ok("run_output_put", R"({"packId":"pk","runId":"s1","outputKind":"text","name":"answer","schemaVersion":1,"content":"forty-two"})"),
            R"({"seq":1,"ref":{"hash":")" + testing::sha256sum_of("forty-two") + R"(","bytes":9,"schemaVersion":1}})");
  // The actuals may also come as an array in field order: the first number is tokensIn, the fifth
  // is rounds and the last is the elapsed time, as the queries below confirm.
  EXPECT_EQ(ok("run_finish", R"({"runId":"s1","status":"done","actuals":[100,20,0,0,3,1,900]})"), "null");
  EXPECT_EQ(ok("run_verdicts_put",
               R"({"runId":"s1","packId":"pk","verdicts":[{"deliverableIdx":0,"predicateId":"p","evaluatorVersion":"e","verdict":"pass","evidenceRefs":["out:1"]}]})"),
            "null");
  // Optional fields that were not sent come back as explicit nulls, not as absent keys.
  EXPECT_EQ(ok("run_verdicts_get", R"({"runId":"s1"})"),
            R"([{"deliverableIdx":0,"predicateId":"p","evaluatorVersion":"e","target":null,"actual":null,"verdict":"pass","reason":null,"evidenceRefs":["out:1"]}])");
  // The pack has no schema row yet. Advancing creates one with both versions at 0, so writer
  // version 0 is high enough.
  EXPECT_EQ(ok("pack_dseq_advance", R"({"packId":"pk","dseq":7,"writerVersion":0})"), "true");
  EXPECT_EQ(ok("pack_schema_get", R"({"packId":"pk"})"), R"({"schemaVersion":0,"minReaderVersion":0,"dseq":7})");

  // Stored rows, looked at from outside.
  EXPECT_EQ(cli("SELECT status, tokens_in, elapsed_ms, expected_revision FROM journal_runs WHERE run_id = 's1'"),
            "done|100|900|5");
  EXPECT_EQ(cli("SELECT state, observed_revision, receipt FROM journal_nodes WHERE run_id = 's1'"),
            "committed|6|{\"ok\":true}");
  EXPECT_EQ(cli("SELECT state, effect_may_have_committed, tool_call_id FROM journal_attempts WHERE run_id = 's1'"),
            "committed|1|t1");
  // Three distinct contents were stored: the manifest "{}", the node content "body" and the output
  // "forty-two". The receipt lives in the node row instead.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs WHERE ns = 'agent-run'"), "3");

  auto snapshot = wire::parse(ok("run_get", R"({"runId":"s1"})"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->find("nodes")->arr().size(), 1u);
  EXPECT_EQ(snapshot->find("run")->find("actuals")->find("rounds")->v, wire::Value(3).v);

  // The run holds rows of this pack alone, so it is removed completely and its three blobs lose
  // their last reference.
  EXPECT_EQ(ok("run_prune_pack", R"({"packId":"pk"})"),
            R"({"runs":1,"nodes":1,"attempts":1,"outputs":1,"entries":0,"events":0,"blobs":3})");
  // Counts cannot be negative, so a sum of 0 proves each table empty. Verdicts and the schema row
  // are included because the report above has no number for them.
  EXPECT_EQ(cli("SELECT (SELECT COUNT(*) FROM journal_runs) + (SELECT COUNT(*) FROM journal_nodes) + "
                "(SELECT COUNT(*) FROM journal_verdicts) + (SELECT COUNT(*) FROM journal_pack_schema) + "
                "(SELECT COUNT(*) FROM journal_blobs WHERE ns = 'agent-run')"),
            "0");
  EXPECT_EQ(ok("run_get", R"({"runId":"s1"})"), "null");
}

}  // namespace
}  // namespace halm::journal::run
