// The run journal store over a real journal file.
#include "common/wire.h"
#include "journal/database/entries.h"
#include "runs_util.h"
#include "storage/effect_id.h"

namespace halm::journal::run {
namespace {

using testing::basic_node;
using testing::basic_open;

// Gives the tests below one journal and two helpers for steps that are expected to succeed. A test
// that expects a refusal calls the store function directly and looks at the error.
class RunJournal : public testing::JournalFixture {
 protected:
  // A failed ASSERT leaves only this helper, not the calling test, so the test goes on after the
  // failure is recorded.
  void open_run(const RunOpen& o) {
    auto r = run_open(db_, o);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Returns a value, so it cannot use ASSERT. On failure it records the error and hands back an
  // empty row, which keeps the caller's field checks from reading a missing result.
  NodeRow prepare(const NodePrepare& n) {
    auto r = node_prepare(db_, n);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or(NodeRow{});
  }
};

// Escaping puts a backslash before each of the three characters special to a LIKE pattern, the
// backslash itself included, so three input characters become six.
TEST(RunHelpers, LikeEscapeAndTrailingNumber) {
  EXPECT_EQ(like_escape("\\%_"), "\\\\\\%\\_");
  EXPECT_EQ(like_escape("plain"), "plain");
  EXPECT_EQ(like_escape(""), "");
  // Only the last run of digits counts: "plan1.2" gives 2 and "plan007" gives 7. The largest
  // 64-bit value is still read, while one more gives no number instead of wrapping round to 0. The
  // last row is a non-ASCII digit, which does not count as a digit.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> n;
  } cases[] = {{"plan7", 7},   {"plan007", 7},  {"plan1.2", 2},  {"draft", std::nullopt}, {"", std::nullopt},
               {"v18446744073709551615", 18446744073709551615ull}, {"v18446744073709551616", std::nullopt},
               {"v\xd9\xa3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(trailing_number(c.text), c.n) << c.text;
}

TEST_F(RunJournal, PlanVersionDerivation) {
  // Turns an error into text, so a failed open shows its cause in the comparison instead of ending
  // the test.
  auto derived = [&](const std::string& run_id, const std::string& owner) {
    auto o = basic_open(run_id, std::nullopt, owner);
    auto r = run_open(db_, o);
    return r ? r->plan_version : "error: " + r.error().message();
  };
  EXPECT_EQ(derived("a1", "A"), "v1");
  // These versions are given, not derived, and are stored as they stand. "draft" has no trailing
  // number and adds nothing, so the next derived version is the largest of 1, 9 and 10 plus one.
  // The prefixes "plan" and "x" play no part, and the result is written with "v".
  for (auto [id, version] : {std::pair{"a2", "plan9"}, std::pair{"a3", "x10"}, std::pair{"a4", "draft"}}) {
    auto o = basic_open(id, std::nullopt, "A");
    o.plan_version = version;
    open_run(o);
  }
  EXPECT_EQ(derived("a5", "A"), "v11");  // numeric order: 10 beats 9
  EXPECT_EQ(derived("b1", "B"), "v1");   // other owners do not count
  auto o = basic_open("c1", std::nullopt, "C");
  // At the top of the range there is no next number, so opening must fail. The count afterwards
  // shows that the refused run left no row behind.
  o.plan_version = "v18446744073709551615";
  open_run(o);
  auto at_limit = run_open(db_, basic_open("c2", std::nullopt, "C"));
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error(), "run_open: plan version 18446744073709551615 of owner C has no successor (u64 limit)");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_runs WHERE run_id = 'c2'"), "0");
}

TEST_F(RunJournal, OpenIsIdempotentAndStoresTheManifest) {
  auto o = basic_open("r1", std::string("p"));
  o.manifest_json = R"({"m":1})";
  auto first = run_open(db_, o);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->manifest_hash, testing::sha256sum_of(R"({"m":1})"));
  EXPECT_EQ(cli("SELECT schema_version FROM journal_blobs WHERE ns = 'agent-run'"), "1");
  // The second open has the same run id but another door and manifest. The stored row comes back
  // unchanged, and the single blob shows that the new manifest was not stored either. Repeating an
  // open therefore cannot alter a run.
  o.door = "other";
  o.manifest_json = "different";
  auto second = run_open(db_, o);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->door, "chat");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs"), "1");
}

TEST_F(RunJournal, DeclarationAndExpectedRevision) {
  open_run(basic_open("r", std::nullopt));
  RunDeclareStamp s;
  s.run_id = "r";
  s.relation_kind = "root";
  s.owner_run_id = "r";
  s.plan_version = "v1";
  s.target_snapshot_hash = "t";
  s.base_revision = 5;
  s.acceptance_spec_hash = "a";
  s.evaluator_version = "e1";
  // The verdict is compared with case, so "Accepted" is refused. The refusal must leave the run
  // undeclared, because the same stamp is sent again below and has to succeed.
  s.proposal_verdict = "Accepted";
  auto bad = run_declare(db_, s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "run_declare: proposal_verdict \"Accepted\" is not accepted|refused");
  s.proposal_verdict = std::nullopt;
  ASSERT_TRUE(run_declare(db_, s).has_value());
  // A second declaration is an error even when it is identical. This differs from run_open, where
  // a repeat returns the first row.
  EXPECT_EQ(run_declare(db_, s).error(),
            "run_declare: run r is already declared, does not exist, or has already compiled a node (identity is "
            "immutable after declaration or once work has begun)");
  EXPECT_EQ((*run_declaration_get(db_, "r"))->expected_revision, 5);
  // The revision only moves forward: from 5, another 5 changes nothing, 7 is taken, and 6 is then
  // too low. A value that is not higher gives false, not an error.
  EXPECT_FALSE(*run_advance_expected_revision(db_, "r", 5));
  EXPECT_TRUE(*run_advance_expected_revision(db_, "r", 7));
  EXPECT_FALSE(*run_advance_expected_revision(db_, "r", 6));
  open_run(basic_open("u", std::nullopt));
  // Run u was never declared, so it has no expected revision to advance, and the answer is false.
  EXPECT_FALSE(*run_advance_expected_revision(db_, "u", 9));
  // One prepared node is enough to fix the identity of the run, although it was never declared.
  prepare(basic_node("u", "n1", std::nullopt, "step"));
  s.run_id = "u";
  EXPECT_FALSE(run_declare(db_, s).has_value());  // work has begun
}

TEST_F(RunJournal, LandingOpIdsAndEffectKeys) {
  open_run(basic_open("own", std::string("p")));
  // Sets up what the derived number must deal with: two direct slots, a nested one below w2, and
  // after that a higher number that belongs to another owner.
  for (const char* op : {"doc/w1", "doc/w2", "doc/w2/sub"}) {
    auto n = basic_node("own", op, std::string("p"));
    n.op_id = op;
    prepare(n);
  }
  auto other = basic_node("x", "n", std::string("p"));
  other.owner_run_id = "other";
  other.op_id = "doc/w7";
  prepare(other);
  auto next = basic_node("own", "derived", std::string("p"));
  next.op_path_prefix = "doc/";
  auto row = prepare(next);
  // The highest direct slot of this owner is 2, so the next is 3. Counting rows under the prefix
  // would give 4 because of the nested op, and counting the other owner's w7 would give 8.
  EXPECT_EQ(row.op_id, "doc/w3");
  EXPECT_EQ(row.effect_key, storage::effect_id("own", "doc/w3", "v1"));

  // A prefix holding LIKE wildcards matches only itself.
  auto pct = basic_node("own", "pct", std::string("p"));
  pct.op_path_prefix = "a%_";
  EXPECT_EQ(prepare(pct).op_id, "a%_w1");
  auto pct2 = basic_node("own", "pct2", std::string("p"));
  pct2.op_path_prefix = "ab_";
  EXPECT_EQ(prepare(pct2).op_id, "ab_w1");

  // Other kinds get neither op id nor key.
  auto step = basic_node("own", "step", std::string("p"), "step");
  // An op id given for a step is dropped without an error.
  step.op_id = "doc/w9";
  auto s = prepare(step);
  EXPECT_FALSE(s.op_id.has_value());
  EXPECT_FALSE(s.effect_key.has_value());

  // The same slot and plan version in another run is refused with its content blob.
  auto dup = basic_node("r2", "n", std::string("q"));
  dup.owner_run_id = "own";
  dup.op_id = "doc/w1";
  dup.content_json = "never kept";
  auto r = node_prepare(db_, dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("node_prepare insert: UNIQUE constraint failed")) << r.error();
  // No row prepared before this one carried content, so zero blobs means that the content stored
  // for the refused node was undone with it.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs"), "0");
}

TEST_F(RunJournal, PreparingAgainFillsOnlyMissingContent) {
  // The same node is prepared three times: without content, with "c1", and with "c2". The second
  // call fills the gap and the third leaves the stored hash alone, so content that was once
  // recorded cannot be replaced by preparing again.
  auto n = basic_node("r", "n", std::nullopt, "step");
  EXPECT_FALSE(prepare(n).content_blob_hash.has_value());
  n.content_json = "c1";
  n.content_schema_version = 4;
  auto filled = prepare(n);
  EXPECT_EQ(filled.content_blob_hash, testing::sha256sum_of("c1"));
  EXPECT_EQ(filled.content_schema_version, 4);
  n.content_json = "c2";
  EXPECT_EQ(prepare(n).content_blob_hash, testing::sha256sum_of("c1"));
}

// Covers accepted and refused transitions alike. In a refused row the state afterwards must equal
// the state before, so an operation that reports an error may not have moved the node. The two
// rows with class "odd" also show that the node's state is checked before the class: a prepared
// node gets the state error, not the class error.
TEST_F(RunJournal, NodeStateTransitionTable) {
  // Drive one node per row to `from`, apply the operation and compare.
  struct Case {
    const char* from;
    const char* op;   // committing, committed, failed:<class>, set:<state>, reopen
    const char* to;   // the node's state afterwards
    const char* error;  // exact text, with {n} for run/node
  } cases[] = {
      {"prepared", "committing", "committing", nullptr},
      {"failed_retryable", "committing", "committing", nullptr},
      {"committed", "committing", "committed", "node_committing: node {n} is committed, not prepared"},
      {"committing", "committed", "committed", nullptr},
      {"outcome_unknown", "committed", "committed", nullptr},
      {"prepared", "committed", "prepared", "node_committed: node {n} is prepared"},
      {"committing", "failed:terminal", "failed_terminal", nullptr},
      {"committing", "failed:retryable", "failed_retryable", nullptr},
      {"committing", "failed:may_have_committed", "outcome_unknown", nullptr},
      {"committing", "failed:odd", "committing", "node_failed: unknown class odd"},
      {"prepared", "failed:odd", "prepared", "node_failed: node {n} is prepared, not committing"},
      {"committing", "set:prepared", "prepared", nullptr},
      {"committing", "set:superseded", "superseded", nullptr},
      {"outcome_unknown", "set:blocked", "blocked", nullptr},
      {"failed_retryable", "set:failed_terminal", "failed_terminal", nullptr},
      {"prepared", "set:committed", "prepared", "node_set_state: committed is not a recovery target"},
      {"committed", "set:prepared", "committed", "node_set_state: node {n} is terminal (committed)"},
      {"blocked", "set:prepared", "blocked", "node_set_state: node {n} is terminal (blocked)"},
      {"blocked", "reopen", "prepared", nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The row's position becomes its run id. The checks after the loop name run8, run11 and run12
    // directly, so a row inserted before them shifts those numbers and the checks must be changed
    // with it.
    const std::string run = "run" + std::to_string(i++);
    prepare(basic_node(run, "n", std::nullopt, "step"));
    // Each node first goes through a real commit start, which gives it attempt 1. Later operations
    // need that attempt to exist, whichever state the node is forced into.
    ASSERT_TRUE(node_committing(db_, {.run_id = run, .node_id = "n", .by_run_id = run, .kind = "k"}).has_value());
    // Writing the state by SQL goes round the store's own transitions. The attempt is not touched
    // and stays open, even where the node now reads as prepared or committed.
    cli("UPDATE journal_nodes SET state = '" + std::string(c.from) + "', error_class = 'budget' WHERE run_id = '" +
        run + "'");
    const std::string op = c.op;
    JournalResult<void> r;
    if (op == "committing") {
      auto n = node_committing(db_, {.run_id = run, .node_id = "n", .by_run_id = run, .kind = "k"});
      r = n ? JournalResult<void>() : std::unexpected(n.error());
      if (n) {
        // Attempt 1 was made during the setup, so a successful start here must be number 2.
        EXPECT_EQ(*n, 2);
      }
    } else if (op == "committed") {
      r = node_committed(db_, {.run_id = run, .node_id = "n", .attempt_no = 1, .receipt = "{}", .observed_revision = 3});
    } else if (op.starts_with("failed:")) {
      r = node_failed(db_, {.run_id = run, .node_id = "n", .attempt_no = 1, .error_class = "e", .klass = op.substr(7)});
    } else if (op.starts_with("set:")) {
      r = node_set_state(db_, {.run_id = run, .node_id = "n", .state = op.substr(4)});
    } else {
      // This call works on a whole run and returns how many nodes it reopened. A blocked node is
      // terminal for node_set_state, as the row above it in the table shows, so this is the way
      // back to prepared used here.
      auto n = node_reopen_budget(db_, run);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, 1);
    }
    if (c.error) {
      std::string want = c.error;
      // Only messages about a certain node hold the placeholder; others, such as the one for an
      // unknown class, are compared unchanged.
      if (auto p = want.find("{n}"); p != std::string::npos) want.replace(p, 3, run + "/n");
      ASSERT_FALSE(r.has_value()) << c.from << " " << c.op;
      EXPECT_EQ(r.error(), want);
    } else {
      EXPECT_TRUE(r.has_value()) << c.from << " " << c.op << ": " << (r ? "" : r.error());
    }
    // Checked after success and refusal alike, by reading the table instead of trusting the
    // returned result.
    EXPECT_EQ(cli("SELECT state FROM journal_nodes WHERE run_id = '" + run + "'"), c.to) << c.from << " " << c.op;
  }
  // Attempt side effects: may_have_committed keeps terminal_ms and marks the attempt.
  EXPECT_EQ(cli("SELECT a.state, a.effect_may_have_committed, n.terminal_ms IS NULL FROM journal_attempts a "
                "JOIN journal_nodes n USING (run_id, node_id) WHERE run_id = 'run8'"),
            "failed|1|1");
  // Closing by recovery fails the open attempt; reopening to prepared leaves it open.
  EXPECT_EQ(cli("SELECT state FROM journal_attempts WHERE run_id = 'run12'"), "failed");
  EXPECT_EQ(cli("SELECT a.state, n.terminal_ms IS NULL FROM journal_attempts a JOIN journal_nodes n "
                "USING (run_id, node_id) WHERE run_id = 'run11'"),
            "committing|1");
}

TEST_F(RunJournal, AttemptsToolCallsAndReconcile) {
  prepare(basic_node("r", "n", std::string("p"), "step"));
  EXPECT_EQ(*node_committing(db_, {.run_id = "r", .node_id = "n", .by_run_id = "r", .tool_call_id = "call-1", .kind = "k"}), 1);
  ASSERT_TRUE(node_failed(db_, {.run_id = "r", .node_id = "n", .attempt_no = 1, .error_class = "net", .klass = "retryable"}).has_value());
  // The earlier attempt has failed, but its tool call id stays taken. The attempt row is therefore
  // refused, and the node must remain failed_retryable: the move to committing and the new attempt
  // succeed or fail together.
  auto dup = node_committing(db_, {.run_id = "r", .node_id = "n", .by_run_id = "r", .tool_call_id = "call-1", .kind = "k"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("node_committing attempt: ")) << dup.error();
  EXPECT_EQ(cli("SELECT state FROM journal_nodes"), "failed_retryable");
  // The counter belongs to the node and returns its new value, starting at 1.
  EXPECT_EQ(*node_reconcile_tick(db_, "r", "n"), 1);
  EXPECT_EQ(*node_reconcile_tick(db_, "r", "n"), 2);
  EXPECT_TRUE(node_reconcile_tick(db_, "r", "zz").error().message().starts_with("node_reconcile_tick read: "));
  EXPECT_TRUE(node_find(db_, "p", "r", "n")->has_value());
  // The pack is part of the lookup: the right run and node under another pack give an empty
  // result, not an error.
  EXPECT_FALSE(node_find(db_, "q", "r", "n")->has_value());
}

TEST_F(RunJournal, VerdictEvidenceRuleOnWriteAndRead) {
  // Arguments are deliverable index, predicate, verdict and evidence; the remaining optional
  // fields stay unset.
  auto v = [](std::int64_t idx, std::string pred, std::string verdict, std::vector<std::string> refs) {
    VerdictRow r;
    r.deliverable_idx = idx;
    r.predicate_id = std::move(pred);
    r.evaluator_version = "e";
    r.verdict = std::move(verdict);
    r.evidence_refs = std::move(refs);
    return r;
  };
  // Stored with index 1 before index 0 on purpose, so the read below also shows that results come
  // back ordered by deliverable. A "fail" may lack evidence.
  ASSERT_TRUE(run_verdicts_put(db_, "r", std::nullopt, {v(1, "b", "fail", {}), v(0, "z", "pass", {"ev"})}).has_value());
  struct Case {
    std::vector<VerdictRow> list;
    // In the second list the bad entry comes after two valid ones. One bad verdict refuses the
    // whole list, and the message names its deliverable and predicate.
    const char* error;
  } refused[] = {
      {{v(0, "a", "Pass", {"x"})}, "run_verdicts_put: verdict \"Pass\" is not pass|fail|unknown"},
      {{v(0, "a", "fail", {}), v(0, "b", "unknown", {}), v(2, "p", "pass", {})},
       "run_verdicts_put: a `pass` on (deliverable 2, p) carries no evidence_refs — missing durable evidence is "
       "`unknown`, never `pass`"},
  };
  for (const auto& c : refused) {
    auto r = run_verdicts_put(db_, "r", std::nullopt, c.list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // The repeated pair passes the field checks and fails only at the insert. By then the
  // replacement has begun, so the query below must still find the first two verdicts: the old set
  // survives a failed put.
  auto dup = run_verdicts_put(db_, "r", std::nullopt, {v(0, "a", "fail", {}), v(0, "a", "fail", {})});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("run_verdicts_put insert: "));
  EXPECT_EQ(cli("SELECT group_concat(evidence_refs, ';') FROM (SELECT evidence_refs FROM journal_verdicts "
                "ORDER BY deliverable_idx)"),
            "[\"ev\"];[]");

  // A pass without evidence stored by other means reads as unknown.
  cli("UPDATE journal_verdicts SET verdict = 'pass', reason = 'looked fine' WHERE deliverable_idx = 1");
  // The evidence rule is applied again on reading, because a row may have been changed outside the
  // store. The verdict is lowered to unknown, and the stored reason "looked fine" is replaced so
  // that it cannot support a pass that no longer stands.
  auto got = run_verdicts_get(db_, "r");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].verdict, "pass");
  EXPECT_EQ((*got)[1].verdict, "unknown");
  EXPECT_EQ((*got)[1].reason, "evidence_missing_on_read");
  cli("UPDATE journal_verdicts SET evidence_refs = 'a,b' WHERE deliverable_idx = 1");
  // Evidence that cannot be parsed is not treated as missing evidence. It fails the whole read,
  // although the other row is still good.
  auto broken = run_verdicts_get(db_, "r");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("row: ")) << broken.error();
  EXPECT_NE(broken.error().message().find("verdict evidence_refs is not valid JSON: "), std::string::npos);
  // A put replaces the run's full set, so an empty list clears it. This works even while a stored
  // row cannot be read.
  ASSERT_TRUE(run_verdicts_put(db_, "r", std::nullopt, {}).has_value());
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_verdicts"), "0");
}

TEST_F(RunJournal, HardRuleTable) {
  const std::string need = "a hard constraint must carry a typed rule — the ";
  // The valid rows show what is tolerated: an unknown extra field and an empty list of marks. The
  // refused rows go from a badly typed field, through an unknown or non-string type, to values
  // that are not objects. A missing rule gets the same message as a non-object.
  struct Case {
    const char* rule;  // nullptr: no rule
    std::string reason;  // empty: valid
  } cases[] = {
      {R"({"type":"revision"})", ""},
      {R"({"type":"revision","note":"x"})", ""},
      {R"({"type":"form_rule","forbidMarks":[]})", ""},
      {R"({"type":"forbid_deliverable","deliverableKind":"pdf"})", ""},
      {R"({"type":"form_rule","forbidMarks":["a",1]})", need + "\"form_rule\" variant needs field \"forbidMarks\" present and correctly typed"},
      {R"({"type":"bound_target"})", need + "\"bound_target\" variant needs field \"target\" present and correctly typed"},
      {R"({"type":"other"})", "a hard constraint must carry a typed rule — \"other\" is not one of [\"forbid_deliverable\", "
                              "\"bound_target\", \"form_rule\", \"revision\"]"},
      {R"({"type":5})", "a hard constraint must carry a typed rule with a string `type` discriminant"},
      {R"({})", "a hard constraint must carry a typed rule with a string `type` discriminant"},
      {R"([1,2])", "a hard constraint must carry a typed rule (a HardRule object), not None or a non-object"},
      {R"("revision")", "a hard constraint must carry a typed rule (a HardRule object), not None or a non-object"},
      {nullptr, "a hard constraint must carry a typed rule (a HardRule object), not None or a non-object"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Ids follow the row order, and two later statements depend on it: c0 is the plain revision
    // rule and c1 the one with a note.
    TypedConstraint t{"c" + std::to_string(i++), "pack", "user", "active", "hard", "text", 1, std::nullopt};
    if (c.rule) t.rule = *wire::parse(c.rule);
    auto r = pack_constraint_put(db_, "p", t);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.has_value()) << c.rule << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << (c.rule ? c.rule : "none");
      EXPECT_EQ(r.error(), "pack_constraint_put: " + c.reason);
    }
  }
  // The rule is stored with its keys sorted, so "note" comes before "type" although it was sent
  // after it.
  EXPECT_EQ(cli("SELECT rule FROM journal_constraints WHERE id = 'c1'"), R"({"note":"x","type":"revision"})");

  // The other field checks, first failing one first.
  struct Field {
    TypedConstraint c;
    const char* error;
  } fields[] = {
      {{"", "pack", "s", "active", "soft", "t", 1, std::nullopt}, "pack_constraint_put: id must be a non-empty string"},
      {{"x", "y", "s", "active", "x", "t", 1, std::nullopt}, "pack_constraint_put: kind \"x\" is not hard|soft"},
      {{"x", "y", "s", "active", "soft", "t", 1, std::nullopt}, "pack_constraint_put: scope \"y\" is not pack|workspace"},
      {{"x", "pack", "s", "done", "soft", "t", 1, std::nullopt}, "pack_constraint_put: status \"done\" is not proposed|active|retired"},
      {{"x", "pack", "s", "active", "soft", std::string(201, 'a'), 1, std::nullopt}, "pack_constraint_put: text exceeds 200 chars"},
      {{"x", "pack", "s", "active", "soft", "t", 1, *wire::parse("{}")}, "pack_constraint_put: a soft constraint carries no rule"},
  };
  for (const auto& f : fields) {
    auto r = pack_constraint_put(db_, "q", f.c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), f.error);
  }
  std::string wide;
  // The text limit counts characters, not bytes. The id is a single space, which is enough to
  // count as non-empty because it is not trimmed.
  for (int k = 0; k < 200; ++k) wide += "\xe2\x82\xac";  // 200 characters, 600 bytes
  EXPECT_TRUE(pack_constraint_put(db_, "q", {" ", "pack", "s", "active", "soft", wide, 1, std::nullopt}).has_value());

  // A stored hard rule that no longer validates makes the list fail.
  cli("UPDATE journal_constraints SET rule = '{\"type\":\"bound_target\"}' WHERE id = 'c0'");
  // Only c0 was damaged, but the list fails as a whole instead of leaving the constraint out. The
  // message names the id, so the bad row can be found.
  auto list = pack_constraints_list(db_, "p");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().message().starts_with("row: "));
  EXPECT_NE(list.error().message().find("hard constraint \"c0\": " + need), std::string::npos) << list.error();
  EXPECT_NE(list.error().message().find("(corrupt durable record)"), std::string::npos);
}

// The values in PackSchemaRow are schema version, minimum reader version and dseq. The steps share
// pack p, so each expectation depends on the calls before it.
TEST_F(RunJournal, StampSequence) {
  auto get = [&](const char* p) { return *pack_schema_get(db_, p); };
  EXPECT_FALSE(get("p").has_value());
  // Advancing a pack without a row creates the row, with both versions at 0.
  EXPECT_TRUE(*pack_dseq_advance(db_, "p", 5, 0));
  EXPECT_EQ(get("p"), (PackSchemaRow{0, 0, 5}));
  // Only a higher dseq is taken; an equal or lower one gives false and leaves the 5 in place.
  EXPECT_FALSE(*pack_dseq_advance(db_, "p", 5, 0));
  EXPECT_FALSE(*pack_dseq_advance(db_, "p", 3, 0));
  ASSERT_TRUE(pack_schema_stamp(db_, "p", 2, 1).has_value());
  // Stamping the same schema again is allowed, but the lower minimum reader version is not taken:
  // it stays at 1.
  ASSERT_TRUE(pack_schema_stamp(db_, "p", 2, 0).has_value());
  EXPECT_EQ(get("p"), (PackSchemaRow{2, 1, 5}));
  EXPECT_EQ(pack_schema_stamp(db_, "p", 1, 9).error(),
            "pack_schema_stamp: cannot lower schema 2 → 1 (a downgrade opens read-only, it never restamps down)");
  // Too old a writer is an error, unlike a dseq that is too low, which only gives false. Version 0
  // was accepted at the start because the minimum was still 0; it is 1 now.
  EXPECT_EQ(pack_dseq_advance(db_, "p", 9, 0).error(),
            "pack_dseq_advance: writer version 0 is below the pack's min_reader_version 1 — read-only, cannot advance dseq");
  EXPECT_TRUE(*pack_dseq_advance(db_, "p", 9, 1));
  EXPECT_EQ(pack_schema_stamp(db_, "q", -1, 0).error(),
            "pack_schema_stamp: cannot lower schema 0 → -1 (a downgrade opens read-only, it never restamps down)");
  // The refused stamp still leaves a row of zeros for q, whereas an unknown pack gives no row at
  // all.
  EXPECT_EQ(get("q"), (PackSchemaRow{0, 0, 0}));
}

TEST_F(RunJournal, RunsForPackAndNodesByState) {
  for (auto [id, pack] : {std::pair<const char*, const char*>{"a", "A"}, {"b", "A"}, {"c", nullptr}}) {
    open_run(basic_open(id, pack ? std::optional<std::string>(pack) : std::nullopt));
  }
  // Fixed times replace the real ones, so that the order does not depend on how fast the runs were
  // opened.
  cli("UPDATE journal_runs SET created_ms = 50 WHERE run_id IN ('a', 'b'); UPDATE journal_runs SET created_ms = 40 WHERE run_id = 'c'");
  // Run c has no pack of its own and is linked to A only through these two nodes. Two of them are
  // needed to show that it is still listed once.
  prepare(basic_node("c", "n1", std::string("A"), "step"));
  prepare(basic_node("c", "n2", std::string("A"), "step"));
  prepare(basic_node("a", "n3", std::nullopt, "step"));
  auto ids = [&](std::optional<std::int64_t> since, std::int64_t limit) {
    std::string out;
    auto list = runs_for_pack(db_, "A", since, std::nullopt, limit);
    for (const auto& r : *list) out += r.run_id;
    return out;
  };
  // A negative limit means no limit. Newer runs come first, so c, created at 40, follows the two
  // created at 50.
  EXPECT_EQ(ids(std::nullopt, -1), "bac");  // same millisecond: larger id first; c once
  EXPECT_EQ(ids(50, 10), "ba");            // since is inclusive
  EXPECT_EQ(ids(std::nullopt, 0), "");
  auto states = [&](std::vector<std::string> packs) {
    std::string out;
    auto list = nodes_by_state(db_, "prepared", packs);
    for (const auto& n : *list) out += n.node_id;
    return out;
  };
  // One creation time for all: run id, then node id decide.
  cli("UPDATE journal_nodes SET created_ms = 1");
  // An empty pack list means no filter. Run a sorts before c, so n3 comes first.
  EXPECT_EQ(states({}), "n3n1n2");
  // The filter looks at the node's own pack. n3 has none and is left out, although its run belongs
  // to A.
  EXPECT_EQ(states({"A"}), "n1n2");
  EXPECT_EQ(states({"Z"}), "");
}

// Cross-pack fixture:
//   r1 (pack p): node of p, node of q, verdicts     -> survives detached
//   r2 (pack p): only rows of p, output of p        -> dropped
//   r3 (no pack): "pack-create" node naming p        -> removed whole
//   r4 (pack q): node of q, attempt made by r2 on r4  -> stays (attempt goes only in full mode)
//   r5 (pack b): orphan for run_prune_orphans
class PruneFixture : public RunJournal {
 protected:
  // Each run gets its own manifest text, and each node below its own content, because equal
  // contents would share a blob and hide whether the right one was removed.
  void SetUp() override {
    RunJournal::SetUp();
    for (auto [id, pack] : {std::pair<const char*, const char*>{"r1", "p"}, {"r2", "p"}, {"r3", nullptr},
                            {"r4", "q"}, {"r5", "b"}}) {
      auto o = basic_open(id, pack ? std::optional<std::string>(pack) : std::nullopt);
      o.manifest_json = std::string("manifest ") + id;
      open_run(o);
      ASSERT_TRUE(database::open_journal_entry(db_, "agent-run", id, std::nullopt, "m", std::nullopt).has_value());
      // One entry and one event per run let the prune report be checked by counting runs.
      ASSERT_TRUE(database::append_journal_event(db_, "agent-run", id, "k", "{}").has_value());
    }
    auto node = [&](const char* run, const char* id, std::optional<std::string> pack, const char* content) {
      auto n = basic_node(run, id, std::move(pack), "step");
      n.content_json = content;
      prepare(n);
    };
    node("r1", "n-p", std::string("p"), "c1p");
    node("r1", "n-q", std::string("q"), "c1q");
    node("r2", "n-p", std::string("p"), "c2p");
    node("r4", "n-q", std::string("q"), "c4q");
    node("r5", "n-b", std::string("b"), "c5b");
    // The node names no pack itself. Its link to p comes from the target kind together with the
    // packId in the receipt, so it has to be committed before the prune can find it.
    auto create = basic_node("r3", "create", std::nullopt, "step");
    create.target_kind = "pack-create";
    prepare(create);
    ASSERT_TRUE(node_committing(db_, {.run_id = "r3", .node_id = "create", .by_run_id = "r3", .kind = "k"}).has_value());
    ASSERT_TRUE(node_committed(db_, {.run_id = "r3", .node_id = "create", .attempt_no = 1, .receipt = R"({"packId":"p"})"}));
    ASSERT_TRUE(node_committing(db_, {.run_id = "r4", .node_id = "n-q", .by_run_id = "r2", .kind = "k"}).has_value());
    ASSERT_TRUE(run_output_put(db_, {.pack_id = "p", .run_id = "r2", .output_kind = "text", .name = "out", .schema_version = 1,
                                     .content = "output r2"})
                    .has_value());
    // This output names no pack. It can be reached only through run r1, which belongs to p.
    ASSERT_TRUE(run_output_put(db_, {.run_id = "r1", .output_kind = "text", .name = "loose", .schema_version = 1,
                                     .content = "output r1"})
                    .has_value());
    VerdictRow v;
    v.predicate_id = "a";
    v.evaluator_version = "e";
    v.verdict = "fail";
    ASSERT_TRUE(run_verdicts_put(db_, "r1", std::string("p"), {v}).has_value());
    ASSERT_TRUE(pack_schema_stamp(db_, "p", 1, 0).has_value());
    ASSERT_TRUE(pack_constraint_put(db_, "p", {"c", "pack", "s", "active", "soft", "t", 1, std::nullopt}).has_value());
    // A blob nobody references, and one only an "agent-run" event mentions (in upper case).
    ASSERT_TRUE(put_journal_blob(db_, "agent-run", "stray", 1).has_value());
    auto kept = put_journal_blob(db_, "agent-run", "named in an event", 1);
    std::string upper = kept->hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The hash stands in upper case between two other letters, so it is found only by a search
    // inside the text that ignores case. The event belongs to an id without an entry, so pruning a
    // run does not take it away.
    ASSERT_TRUE(database::append_journal_event(db_, "agent-run", "elsewhere", "k", "{\"h\":\"x" + upper + "x\"}").has_value());
    named_hash_ = kept->hash;
  }
  std::string named_hash_;
};

TEST_F(PruneFixture, PrunePackAtItsThreeDepths) {
  auto rep = run_prune_pack(db_, "p");
  ASSERT_TRUE(rep.has_value()) << rep.error();
  // runs: r2 dropped, r3 whole; nodes: n-p of r1 and r2, r3's create node; attempts: r3's, plus r2's
  // attempt on r4 is not touched by drop mode; outputs: r2's output of p, r1's pack-less output.
  EXPECT_EQ(*rep, (PruneReport{2, 3, 1, 2, 3, 3, 7}));
  // r1 stays because it still has a node of q, but it no longer names a pack.
  EXPECT_EQ(cli("SELECT run_id, pack_id IS NULL FROM journal_runs ORDER BY run_id"), "r1|1\nr4|0\nr5|0");
  EXPECT_EQ(cli("SELECT run_id || '/' || node_id FROM journal_nodes ORDER BY 1"), "r1/n-q\nr4/n-q\nr5/n-b");
  // The verdict was stored under pack p, yet it stays with the surviving run.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_verdicts WHERE run_id = 'r1'"), "1");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_outputs"), "0");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_constraints"), "0");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_pack_schema"), "0");
  EXPECT_EQ(cli("SELECT group_concat(id) FROM (SELECT id FROM journal_entries WHERE ns = 'agent-run' ORDER BY id)"),
            "r4,r5");
  // Blobs: the manifests of r2 and r3, the contents of the p nodes, r1's loose output and the stray
  // one went; the blob only an event names in upper case stays, as does every referenced one.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs WHERE hash = '" + named_hash_ + "'"), "1");
  for (const char* gone : {"manifest r2", "manifest r3", "c1p", "c2p", "stray", "output r1", "output r2"})
    EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs WHERE hash = '" + testing::sha256sum_of(gone) + "'"), "0") << gone;
  for (const char* kept : {"manifest r1", "c1q", "c4q", "c5b"})
    EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs WHERE hash = '" + testing::sha256sum_of(kept) + "'"), "1") << kept;
}

TEST_F(PruneFixture, PruneOrphansRemovesRunsOfDeadPacksWhole) {
  // The list names the packs that are alive. Only r5 belongs to another one; r3 has no pack and is
  // not an orphan, even though it created p.
  auto rep = run_prune_orphans(db_, {"p", "q"});
  ASSERT_TRUE(rep.has_value()) << rep.error();
  EXPECT_EQ(rep->runs, 1u);
  EXPECT_EQ(rep->nodes, 1u);
  EXPECT_EQ(cli("SELECT group_concat(run_id) FROM (SELECT run_id FROM journal_runs ORDER BY run_id)"), "r1,r2,r3,r4");
  // Here an empty list means that no pack is alive, the opposite of the empty filter in
  // nodes_by_state. A caller that fails to collect its packs would lose r1, r2 and r4.
  auto all = run_prune_orphans(db_, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->runs, 3u);  // every run with a pack; r3 has none
  EXPECT_EQ(cli("SELECT group_concat(run_id) FROM journal_runs"), "r3");
  // This attempt was stored under r4, which is now removed whole, and so the attempt goes with it.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_attempts WHERE by_run_id = 'r2'"), "0");
}

TEST_F(PruneFixture, FailingBlobStepRollsTheWholePruneBack) {
  // The trigger makes any delete from the blob table fail, which stops the prune at that step with
  // the text "held".
  cli("CREATE TRIGGER keep_blobs BEFORE DELETE ON journal_blobs BEGIN SELECT RAISE(ABORT, 'held'); END");
  auto rep = run_prune_pack(db_, "p");
  ASSERT_FALSE(rep.has_value());
  EXPECT_EQ(rep.error(), "run prune blobs: held");
  // Five runs and six nodes are exactly what SetUp stored, so the rows deleted before the blob
  // step are back. Without one transaction around all steps, some would be gone while their blobs
  // remained.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_runs"), "5");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_nodes"), "6");
}

}  // namespace
}  // namespace halm::journal::run
