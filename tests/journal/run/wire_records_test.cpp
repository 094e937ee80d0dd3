// The run-record wire records and the thirty commands, driven through the dispatcher.
#include <cstdlib>

#include "app/command.h"
#include "common/wire.h"
#include "journal/run/wire_records.h"
#include "runs_util.h"
#include "storage/effect_id.h"
#include "support/command_harness.h"

namespace halm::journal::run {
namespace {

std::string read_error(const std::string& which, const std::string& json) {
  auto v = wire::parse(json);
  if (!v) return "bad test JSON: " + v.error().message;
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
constexpr const char* kNode = R"({"runId":"r","nodeId":"n","ownerRunId":"r","opPathPrefix":"","planVersion":"v1","kind":"landing")";
constexpr const char* kOpen = R"({"runId":"r","ownerRunId":"r","relationKind":"k","door":"d","trigger":"t","surface":"s","opPathPrefix":"","startedMs":1)";
constexpr const char* kStamp =
    R"({"runId":"r","relationKind":"k","ownerRunId":"r","planVersion":"v1","targetSnapshotHash":"h","targetSnapshotSchemaVersion":1,"baseRevision":5,"snapshotComplete":true,"acceptanceSpecHash":"a","acceptanceSpecSchemaVersion":1,"evaluatorVersion":"e")";
constexpr const char* kVerdict = R"({"deliverableIdx":0,"predicateId":"p","evaluatorVersion":"e","verdict":"fail","evidenceRefs":[])";

TEST(RunRecordReaders, InputsAgainstExactMessages) {
  const std::string open = kOpen, node = kNode, stamp = kStamp, verdict = kVerdict;
  struct Case {
    std::string reader;
    std::string json;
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
  for (const auto& c : cases) EXPECT_EQ(read_error(c.reader, c.json), c.want) << c.reader << " " << c.json;

  auto rule = read_typed_constraint(*wire::parse(
      R"({"id":"c","scope":"pack","source":"s","status":"active","kind":"hard","text":"t","createdMs":1,"rule":{"type":"form_rule","forbidMarks":["b"]}})"));
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(wire::write_compact(*rule->rule), R"({"type":"form_rule","forbidMarks":["b"]})");  // passed on as parsed
}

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
  run.terminal_ms = -1;
  run.actuals = RunActuals{5, 0, 0, 0, 0, 0, 0};
  run.created_ms = 2;
  run.updated_ms = 3;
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
  node.receipt = R"({"packId":"p"})";
  node.base_revision = -5;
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
  RunSnapshot snap{run, {}, {att}, {out}, std::nullopt};
  EXPECT_EQ(to_json(snap),
            R"({"run":)" + run_json +
                R"(,"nodes":[],"attempts":[{"packId":null,"runId":"r","nodeId":"n","attemptNo":1,"byRunId":"r",)"
                R"("toolCallId":null,"kind":"k","state":"failed","startedMs":0,"endedMs":null,"inputBlobHash":null,)"
                R"("inputSchemaVersion":null,"resultBlobHash":null,"resultSchemaVersion":null,"receiptBlobHash":null,)"
                R"("errorClass":null,"effectMayHaveCommitted":true}],"outputs":[{"packId":null,"runId":"r","seq":1,)"
                R"("outputKind":"text","nodeId":null,"attemptNo":null,"toolCallId":null,"name":"o","blobHash":"h",)"
                R"("schemaVersion":1,"bytes":3,"createdMs":0}],"parkedAskId":null})");

  EXPECT_EQ(to_json(RunDeclaration{}),
            R"({"targetSnapshotHash":null,"targetSnapshotSchemaVersion":null,"baseRevision":null,)"
            R"("snapshotComplete":null,"acceptanceSpecHash":null,"acceptanceSpecSchemaVersion":null,)"
            R"("evaluatorVersion":null,"proposalRunId":null,"proposalVerdict":null,"proposalReason":null,)"
            R"("expectedRevision":null})");
  EXPECT_EQ(to_json(std::optional<RunDeclaration>{}), "null");
  EXPECT_EQ(to_json(PackSchemaRow{0, 0, 7}), R"({"schemaVersion":0,"minReaderVersion":0,"dseq":7})");

  VerdictRow v{2, "p", "e", std::nullopt, "a", "unknown", std::nullopt, {}};
  EXPECT_EQ(to_json(std::vector<VerdictRow>{v}),
            R"([{"deliverableIdx":2,"predicateId":"p","evaluatorVersion":"e","target":null,"actual":"a",)"
            R"("verdict":"unknown","reason":null,"evidenceRefs":[]}])");
  EXPECT_EQ(to_json(std::vector<VerdictRow>{}), "[]");

  TypedConstraint soft{"c", "pack", "s", "active", "soft", "t", 1, std::nullopt};
  EXPECT_EQ(to_json(soft), R"({"id":"c","scope":"pack","source":"s","status":"active","kind":"soft","text":"t","createdMs":1})");
  TypedConstraint hard = soft;
  hard.kind = "hard";
  hard.rule = *wire::parse(R"({"type":"form_rule","forbidMarks":["x",{"z":1,"a":2}],"note":3})");
  EXPECT_EQ(to_json(hard),
            R"({"id":"c","scope":"pack","source":"s","status":"active","kind":"hard","text":"t","createdMs":1,)"
            R"("rule":{"forbidMarks":["x",{"a":2,"z":1}],"note":3,"type":"form_rule"}})");

  EXPECT_EQ(to_json(PruneReport{1, 2, 3, 4, 5, 6, 7}),
            R"({"runs":1,"nodes":2,"attempts":3,"outputs":4,"entries":5,"events":6,"blobs":7})");
  EXPECT_EQ(to_json(OutputPutResult{3, {"h", 4, 1}}), R"({"seq":3,"ref":{"hash":"h","bytes":4,"schemaVersion":1}})");
}

// ---- the command surface

// One data folder for the whole process: the journal connection, once open,
// stays with the folder it found.
const std::filesystem::path& data_home() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("halm-runs-cmd-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d / "home");
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("HOME", (d / "home").c_str(), 1);
    ::unsetenv("HALM_APP_DIR");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("halm-runs-cmd-" + std::to_string(::getpid())),
                                  ec);
    });
    return d;
  }();
  return dir;
}

halm::testing::Answer call(const std::string& name, const std::string& args_json) {
  data_home();
  return halm::testing::call_command(name, args_json);
}

std::string ok(const std::string& name, const std::string& args) {
  auto a = call(name, args);
  EXPECT_TRUE(a.ok) << name << ": " << a.text;
  return a.text;
}

std::string fails(const std::string& name, const std::string& args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << ": " << a.text;
  return a.text;
}

std::string cli(const std::string& sql) {
  return testing::sqlite_cli(data_home() / "data" / "app.halm.editor" / "journal.sqlite3", sql);
}

TEST(RunCommands, ArgumentFrame) {
  EXPECT_EQ(fails("run_by_ask", "{}"),
            "invalid args `askId` for command `run_by_ask`: command run_by_ask missing required key askId");
  EXPECT_EQ(fails("node_failed", R"({"nodeId":"n"})"),
            "invalid args `runId` for command `node_failed`: command node_failed missing required key runId");
  EXPECT_EQ(fails("runs_for_pack", R"({"packId":"p","limit":-1})"),
            "invalid args `limit` for command `runs_for_pack`: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(fails("run_advance_expected_revision", R"({"runId":"r","revision":3.0})"),
            "invalid args `revision` for command `run_advance_expected_revision`: invalid type: floating point `3.0`, expected i64");
  EXPECT_EQ(fails("node_prepare", R"({"prepare":null})"),
            "invalid args `prepare` for command `node_prepare`: invalid type: null, expected struct NodePrepare");
  EXPECT_EQ(fails("run_finish", R"({"runId":"r","status":"done","actuals":{}})"),
            "invalid args `actuals` for command `run_finish`: missing field `tokensIn`");
  EXPECT_EQ(fails("nodes_by_state", R"({"state":"x","packIds":null})"),
            "invalid args `packIds` for command `nodes_by_state`: invalid type: null, expected a sequence");
  EXPECT_EQ(ok("nodes_by_state", R"({"state":"no-such-state","packIds":[],"Extra":1})"), "[]");
  EXPECT_EQ(ok("run_get", R"({"runId":"missing"})"), "null");
}

TEST(RunCommands, ScenarioFromOpenToPrune) {
  const std::string run_json = ok("run_open", std::string(R"({"open":)") +
                                                  R"({"runId":"s1","packId":"pk","ownerRunId":"s1","relationKind":"root","door":"d","trigger":"t","surface":"s","opPathPrefix":"doc/","manifestJson":"{}","startedMs":10}})");
  auto run = wire::parse(run_json);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->find("planVersion")->str(), "v1");
  EXPECT_EQ(run->find("manifestHash")->str(), testing::sha256sum_of("{}"));
  EXPECT_EQ(ok("run_declare", std::string(R"({"stamp":)") + kStamp + R"(,"runId":"s1","ownerRunId":"s1"}})"), "null");
  EXPECT_EQ(ok("run_declaration_get", R"({"runId":"s1"})").find(R"("expectedRevision":5)") != std::string::npos, true);

  auto node = wire::parse(ok("node_prepare",
                             R"({"prepare":{"runId":"s1","nodeId":"n1","packId":"pk","ownerRunId":"s1","opPathPrefix":"doc/","planVersion":"v1","kind":"landing","contentJson":"body"}})"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->find("opId")->str(), "doc/w1");
  EXPECT_EQ(node->find("effectKey")->str(), storage::effect_id("s1", "doc/w1", "v1"));
  EXPECT_EQ(ok("node_committing", R"({"runId":"s1","nodeId":"n1","byRunId":"s1","toolCallId":"t1","kind":"write"})"), "1");
  EXPECT_EQ(ok("node_committed",
                R"({"runId":"s1","nodeId":"n1","attemptNo":1,"receipt":"{\"ok\":true}","observedRevision":6})"),
            "null");
  EXPECT_EQ(fails("node_committing", R"({"runId":"s1","nodeId":"n1","byRunId":"s1","kind":"write"})"),
            "node_committing: node s1/n1 is committed, not prepared");
  EXPECT_EQ(ok("run_output_put", R"({"packId":"pk","runId":"s1","outputKind":"text","name":"answer","schemaVersion":1,"content":"forty-two"})"),
            R"({"seq":1,"ref":{"hash":")" + testing::sha256sum_of("forty-two") + R"(","bytes":9,"schemaVersion":1}})");
  EXPECT_EQ(ok("run_finish", R"({"runId":"s1","status":"done","actuals":[100,20,0,0,3,1,900]})"), "null");
  EXPECT_EQ(ok("run_verdicts_put",
               R"({"runId":"s1","packId":"pk","verdicts":[{"deliverableIdx":0,"predicateId":"p","evaluatorVersion":"e","verdict":"pass","evidenceRefs":["out:1"]}]})"),
            "null");
  EXPECT_EQ(ok("run_verdicts_get", R"({"runId":"s1"})"),
            R"([{"deliverableIdx":0,"predicateId":"p","evaluatorVersion":"e","target":null,"actual":null,"verdict":"pass","reason":null,"evidenceRefs":["out:1"]}])");
  EXPECT_EQ(ok("pack_dseq_advance", R"({"packId":"pk","dseq":7,"writerVersion":0})"), "true");
  EXPECT_EQ(ok("pack_schema_get", R"({"packId":"pk"})"), R"({"schemaVersion":0,"minReaderVersion":0,"dseq":7})");

  // Stored rows, looked at from outside.
  EXPECT_EQ(cli("SELECT status, tokens_in, elapsed_ms, expected_revision FROM journal_runs WHERE run_id = 's1'"),
            "done|100|900|5");
  EXPECT_EQ(cli("SELECT state, observed_revision, receipt FROM journal_nodes WHERE run_id = 's1'"),
            "committed|6|{\"ok\":true}");
  EXPECT_EQ(cli("SELECT state, effect_may_have_committed, tool_call_id FROM journal_attempts WHERE run_id = 's1'"),
            "committed|1|t1");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs WHERE ns = 'agent-run'"), "3");

  auto snapshot = wire::parse(ok("run_get", R"({"runId":"s1"})"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->find("nodes")->arr().size(), 1u);
  EXPECT_EQ(snapshot->find("run")->find("actuals")->find("rounds")->v, wire::Value(3).v);

  EXPECT_EQ(ok("run_prune_pack", R"({"packId":"pk"})"),
            R"({"runs":1,"nodes":1,"attempts":1,"outputs":1,"entries":0,"events":0,"blobs":3})");
  EXPECT_EQ(cli("SELECT (SELECT COUNT(*) FROM journal_runs) + (SELECT COUNT(*) FROM journal_nodes) + "
                "(SELECT COUNT(*) FROM journal_verdicts) + (SELECT COUNT(*) FROM journal_pack_schema) + "
                "(SELECT COUNT(*) FROM journal_blobs)"),
            "0");
  EXPECT_EQ(ok("run_get", R"({"runId":"s1"})"), "null");
}

}  // namespace
}  // namespace halm::journal::run

namespace halm::journal::run {
namespace {

TEST(JournalCommands, EntriesEventsAndBlobsThroughTheDispatcher) {
  EXPECT_EQ(ok("journal_open", R"({"ns":"cmd","id":"e1","meta":"{}","tag":null})"), "null");
  EXPECT_EQ(ok("journal_append", R"({"ns":"cmd","id":"e1","kind":"k","payload":"p"})"), "0");
  const std::string hash = testing::sha256sum_of("blob");
  EXPECT_EQ(ok("journal_put_ref_event", R"({"ns":"cmd","id":"e1","kind":"r","schemaVersion":2,"content":"blob","extra":"{\"b\":1,\"a\":2}"})"),
            R"({"seq":1,"ref":{"hash":")" + hash + R"(","bytes":4,"schemaVersion":2}})");
  auto got = wire::parse(ok("journal_get", R"({"ns":"cmd","id":"e1"})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->find("events")->arr()[1].find("payload")->str(),
            R"({"a":2,"b":1,"ref":{"bytes":4,"hash":")" + hash + R"(","schemaVersion":2}})");
  EXPECT_EQ(ok("journal_get", R"({"ns":"cmd","id":"none"})"), "null");
  EXPECT_EQ(ok("journal_blob_get", R"({"ns":"cmd","hash":")" + hash + R"(","expectedSchemaVersion":null})").substr(0, 9),
            R"({"hash":")");
  EXPECT_EQ(ok("journal_blob_get", R"({"ns":"cmd","hash":"00"})"), "null");
  EXPECT_EQ(fails("journal_recent", R"({"ns":"cmd","limit":-1})"),
            "invalid args `limit` for command `journal_recent`: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(ok("journal_recent", R"({"ns":"cmd","limit":0})"), "[]");
  EXPECT_EQ(fails("journal_close", R"({"ns":"cmd","id":"e1","status":"open"})"),
            "journal_close: 'open' is not a terminal status");
  EXPECT_EQ(ok("journal_close", R"({"ns":"cmd","id":"e1","status":"suspended"})"), "null");
  EXPECT_EQ(ok("journal_list_open", R"({"ns":"cmd"})"), "[]");
}

}  // namespace
}  // namespace halm::journal::run
