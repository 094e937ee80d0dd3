// Runs: opening, declaration, finishing, asks and the run reads.
#include <fmt/format.h>

#include <limits>

#include "common/text.h"
#include "journal/run/run_journal.h"

namespace halm::journal::run {

namespace {

// Takes the column list from run_row_spec(), the same spec the callers hand to the query as row
// reader, so the selected columns and the reader stay in step. The tail carries WHERE, ORDER BY
// and LIMIT.
std::string run_select(std::string_view tail) { return fmt::format("SELECT {} FROM journal_runs {}", run_row_spec().select_list(), tail); }

// The plan version that follows the owner's largest trailing number.
JournalResult<std::string> next_plan_version(sql::Db& db, std::string_view owner_run_id) {
  auto versions = HALM_TRY(query_texts(db, "SELECT plan_version FROM journal_runs WHERE owner_run_id = ?1", owner_run_id));
  std::optional<std::uint64_t> largest;
  // Compares as numbers because text order would put "v3" after "v10": with both stored, the
  // largest is 10 and the result is "v11". Versions without trailing digits, or with a number past
  // u64, are skipped; if that leaves none, the owner starts at "v1".
  for (const auto& v : versions) {
    if (auto n = trailing_number(v); n && (!largest || *n > *largest)) largest = n;
  }
  if (!largest) return std::string("v1");
  // Wrapping to v0 would hand out a version that sorts before every earlier one.
  if (*largest == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(fmt::format("run_open: plan version {} of owner {} has no successor (u64 limit)", *largest,
                                       owner_run_id));
  }
  return fmt::format("v{}", *largest + 1);
}

}  // namespace

std::string like_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The escape goes out before the character itself, so "50%_a" becomes "50\%\_a". One pass over
    // the input means an added backslash is not escaped again.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Walks back from the end to the first non-digit, then reads forward from there: "v12" gives 12,
// "a1b07" gives 7, and "v1-rc" gives nothing.
std::optional<std::uint64_t> trailing_number(std::string_view s) {
  std::size_t start = s.size();
  while (start > 0 && s[start - 1] >= '0' && s[start - 1] <= '9') --start;
  if (start == s.size()) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = start; i < s.size(); ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. 18446744073709551615
    // still fits: its last step has n = 1844674407370955161 and d = 5, exactly at the bound. With
    // d = 6 the bound drops by one and the number is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

JournalResult<std::optional<RunRow>> run_row(sql::Db& db, std::string_view run_id) {
  return query_one<RunRow>(db, run_select("WHERE run_id = ?1"), "run_records get: ", run_row_spec(), run_id);
}

// Opening is idempotent by run_id: a second call returns the stored row as it is and ignores the
// other fields passed in. The lookup, the choice of plan version and the insert share one
// transaction, because journal_runs has no unique key on owner and plan version that would catch
// two runs choosing the same one.
JournalResult<RunRow> run_open(sql::Db& db, const RunOpen& open) {
  return sql::with_transaction(db, [&]() -> JournalResult<RunRow> {
    if (auto existing = HALM_TRY(run_row(db, open.run_id))) return std::move(*existing);
    std::string plan_version = open.plan_version ? *open.plan_version : HALM_TRY(next_plan_version(db, open.owner_run_id));
    std::optional<std::string> manifest_hash;
    std::optional<std::int64_t> manifest_version;
    // The blob is stored first because the row needs its hash. The schema version 1 given to the
    // blob store must match the one written to the row; without a manifest both columns stay NULL.
    if (open.manifest_json) {
      auto ref = HALM_TRY(put_journal_blob(db, kRunNs, *open.manifest_json, 1));
      manifest_hash = std::move(ref.hash);
      manifest_version = 1;
    }
    // The status starts as the literal 'open', which run_finish requires. started_ms comes from
    // the caller, while ?20 puts one clock reading into both created_ms and updated_ms;
    // runs_for_pack filters and sorts by created_ms.
    auto ins = db.execute(
        "INSERT INTO journal_runs (run_id, pack_id, owner_run_id, relation_kind, relation_run_id, relation_node_id, "
        "relation_ask_id, door, trigger, surface, agent_id, schedule_id, parent_run_id, parent_node_id, plan_version, "
        "op_path_prefix, manifest_hash, manifest_schema_version, status, started_ms, created_ms, updated_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 'open', ?19, ?20, ?20)",
        open.run_id, open.pack_id, open.owner_run_id, open.relation_kind, open.relation_run_id, open.relation_node_id,
        open.relation_ask_id, open.door, open.trigger, open.surface, open.agent_id, open.schedule_id,
        open.parent_run_id, open.parent_node_id, plan_version, open.op_path_prefix, manifest_hash, manifest_version,
        open.started_ms, journal_now_ms());
    if (!ins) return std::unexpected("run_open insert: " + ins.error().message);
    // Reads the row back so the caller gets what the database holds, including columns this insert
    // leaves to their defaults.
    auto row = HALM_TRY(run_row(db, open.run_id));
    if (!row) return std::unexpected(std::string("run_open: row vanished"));
    return std::move(*row);
  }, txn_error("run_open"));
}

// Stamps a run's identity once. A non-NULL target_snapshot_hash marks the run as declared, and the
// WHERE clause tests it in the same statement that sets it, so no separate check can go stale. A
// run that already has a node is refused too, since its nodes carry their own copies of owner and
// plan version.
JournalResult<void> run_declare(sql::Db& db, const RunDeclareStamp& s) {
  if (s.proposal_verdict && *s.proposal_verdict != "accepted" && *s.proposal_verdict != "refused") {
    return std::unexpected("run_declare: proposal_verdict " + text::debug_quote(*s.proposal_verdict) +
                           " is not accepted|refused");
  }
  // ?10 is bound once and fills both base_revision and expected_revision, so the expected revision
  // starts at the base and moves on from there through run_advance_expected_revision.
  auto r = db.execute(
      "UPDATE journal_runs SET relation_kind = ?2, relation_run_id = ?3, relation_node_id = ?4, relation_ask_id = ?5, "
      "owner_run_id = ?6, plan_version = ?7, target_snapshot_hash = ?8, target_snapshot_schema_version = ?9, "
      "base_revision = ?10, expected_revision = ?10, snapshot_complete = ?11, acceptance_spec_hash = ?12, "
      "acceptance_spec_schema_version = ?13, evaluator_version = ?14, proposal_run_id = ?15, proposal_verdict = ?16, "
      "proposal_reason = ?17, updated_ms = ?18 "
      "WHERE run_id = ?1 AND target_snapshot_hash IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM journal_nodes WHERE run_id = ?1)",
      s.run_id, s.relation_kind, s.relation_run_id, s.relation_node_id, s.relation_ask_id, s.owner_run_id,
      s.plan_version, s.target_snapshot_hash, s.target_snapshot_schema_version, s.base_revision,
      std::int64_t{s.snapshot_complete ? 1 : 0}, s.acceptance_spec_hash, s.acceptance_spec_schema_version,
      s.evaluator_version, s.proposal_run_id, s.proposal_verdict, s.proposal_reason, journal_now_ms());
  if (!r) return std::unexpected("run_declare: " + r.error().message);
  // Zero changed rows is the one signal for all three refusals, so the message has to name them
  // together.
  if (*r == 0) {
    return std::unexpected("run_declare: run " + s.run_id +
                           " is already declared, does not exist, or has already compiled a node (identity is "
                           "immutable after declaration or once work has begun)");
  }
  return {};
}

// Reads by position, so the indexes must follow the SELECT list in run_declaration_get, where
// expected_revision comes last at 10.
sql::Result<RunDeclaration> map_run_declaration_row(const sql::Stmt& st) {
  RunDeclaration d;
  d.target_snapshot_hash = HALM_TRY(read_opt_text(st, 0));
  d.target_snapshot_schema_version = HALM_TRY(read_opt_i64(st, 1));
  d.base_revision = HALM_TRY(read_opt_i64(st, 2));
  // Keeps three states apart: NULL leaves the field empty, 0 becomes false and other numbers
  // become true.
  if (auto c = HALM_TRY(read_opt_i64(st, 3))) d.snapshot_complete = *c != 0;
  d.acceptance_spec_hash = HALM_TRY(read_opt_text(st, 4));
  d.acceptance_spec_schema_version = HALM_TRY(read_opt_i64(st, 5));
  d.evaluator_version = HALM_TRY(read_opt_text(st, 6));
  d.proposal_run_id = HALM_TRY(read_opt_text(st, 7));
  d.proposal_verdict = HALM_TRY(read_opt_text(st, 8));
  d.proposal_reason = HALM_TRY(read_opt_text(st, 9));
  d.expected_revision = HALM_TRY(read_opt_i64(st, 10));
  return d;
}

// An unknown run gives no value, whereas a run that was opened but not declared gives a
// RunDeclaration with empty fields. Callers must look at target_snapshot_hash to tell whether a
// declaration was made.
JournalResult<std::optional<RunDeclaration>> run_declaration_get(sql::Db& db, std::string_view run_id) {
  return query_one<RunDeclaration>(
      db,
      "SELECT target_snapshot_hash, target_snapshot_schema_version, base_revision, snapshot_complete, "
      "acceptance_spec_hash, acceptance_spec_schema_version, evaluator_version, proposal_run_id, proposal_verdict, "
      "proposal_reason, expected_revision FROM journal_runs WHERE run_id = ?1",
      "run_declaration get: ", map_run_declaration_row, run_id);
}

// Moves the expected revision forward and not back. From a base of 7, advancing to 9 answers true;
// a following 8 or 9 answers false and leaves 9 in place. False also covers an unknown or
// undeclared run, so it is not an error.
JournalResult<bool> run_advance_expected_revision(sql::Db& db, std::string_view run_id, std::int64_t revision) {
  auto r = db.execute(
      "UPDATE journal_runs SET expected_revision = ?2, updated_ms = ?3 "
      "WHERE run_id = ?1 AND target_snapshot_hash IS NOT NULL "
      "AND (expected_revision IS NULL OR ?2 > expected_revision)",
      run_id, revision, journal_now_ms());
  if (!r) return std::unexpected("run_advance_expected_revision: " + r.error().message);
  return *r > 0;
}

// The first finish wins: the update matches a run that is still 'open', so a later call, or one
// for an unknown run, changes nothing and still returns success. Use run_refinish to change the
// status of a closed run.
JournalResult<void> run_finish(sql::Db& db, std::string_view run_id, std::string_view status,
                         const std::optional<std::string>& error_class, const std::optional<RunActuals>& actuals) {
  if (status == "open") return std::unexpected(std::string("run_finish: 'open' is not a terminal status"));
  // Reads one counter through its member pointer. Without actuals each counter is bound as NULL,
  // which keeps "not measured" distinct from zero.
  auto pick = [&](std::int64_t RunActuals::*m) -> std::optional<std::int64_t> {
    if (!actuals) return std::nullopt;
    return (*actuals).*m;
  };
  auto r = db.execute(
      "UPDATE journal_runs SET status = ?2, error_class = ?3, terminal_ms = ?4, updated_ms = ?4, tokens_in = ?5, "
      "tokens_out = ?6, cache_read = ?7, cache_write = ?8, rounds = ?9, attempts = ?10, elapsed_ms = ?11 "
      "WHERE run_id = ?1 AND status = 'open'",
      run_id, status, error_class, journal_now_ms(), pick(&RunActuals::tokens_in), pick(&RunActuals::tokens_out),
      pick(&RunActuals::cache_read), pick(&RunActuals::cache_write), pick(&RunActuals::rounds),
      pick(&RunActuals::attempts), pick(&RunActuals::elapsed_ms));
  if (!r) return std::unexpected("run_finish: " + r.error().message);
  return {};
}

// Corrects the outcome of a closed run. terminal_ms and the counters keep the values from
// run_finish, while error_class is overwritten, with NULL when none is given. An open or unknown
// run is left alone and the call still succeeds.
JournalResult<void> run_refinish(sql::Db& db, std::string_view run_id, std::string_view status,
                           const std::optional<std::string>& error_class) {
  if (status == "open") return std::unexpected(std::string("run_refinish: target must be terminal"));
  auto r = db.execute(
      "UPDATE journal_runs SET status = ?2, error_class = ?3, updated_ms = ?4 WHERE run_id = ?1 AND status <> 'open'",
      run_id, status, error_class, journal_now_ms());
  if (!r) return std::unexpected("run_refinish: " + r.error().message);
  return {};
}

// ask_id is the primary key, so parking the same ask again replaces its row: it then points to the
// new run and gets a new created_ms. The run's own row, status included, is not touched.
JournalResult<void> run_park_ask(sql::Db& db, const std::optional<std::string>& pack_id, std::string_view run_id,
                           std::string_view ask_id) {
  auto r = db.execute("INSERT OR REPLACE INTO journal_asks (ask_id, pack_id, run_id, created_ms) VALUES (?1, ?2, ?3, ?4)",
                      ask_id, pack_id, run_id, journal_now_ms());
  if (!r) return std::unexpected("run_park_ask: " + r.error().message);
  return {};
}

JournalResult<std::optional<RunRow>> run_by_ask(sql::Db& db, std::string_view ask_id) {
  auto run_id = HALM_TRY(
      query_one<std::string>(db, "SELECT run_id FROM journal_asks WHERE ask_id = ?1", "run_by_ask: ", map_text_row, ask_id));
  // No value comes back either for an unknown ask or, from run_row below, for an ask whose run row
  // is gone; journal_asks has no foreign key to prevent the latter.
  if (!run_id) return std::optional<RunRow>{};
  return run_row(db, *run_id);
}

JournalResult<std::optional<RunSnapshot>> run_get(sql::Db& db, std::string_view run_id) {
  auto run = HALM_TRY(run_row(db, run_id));
  if (!run) return std::optional<RunSnapshot>{};
  RunSnapshot snap;
  snap.run = std::move(*run);
  const std::vector<Param> id{Param(std::string(run_id))};
  snap.nodes = HALM_TRY(query_node_rows(
      db, fmt::format("SELECT {} FROM journal_nodes WHERE run_id = ?1 ORDER BY created_ms, node_id", node_row_spec().select_list()), id));
  // Matches both columns because a run can make an attempt on another run's node. The snapshot
  // thus holds attempts this run made anywhere and attempts others made on its nodes.
  snap.attempts = HALM_TRY(query_rows<AttemptRow>(
      db,
      fmt::format("SELECT {} FROM journal_attempts WHERE by_run_id = ?1 OR run_id = ?1 ORDER BY started_ms, attempt_no",
                  attempt_row_spec().select_list()),
      id, attempt_row_spec()));
  snap.outputs = HALM_TRY(query_rows<OutputRow>(
      db, fmt::format("SELECT {} FROM journal_outputs WHERE run_id = ?1 ORDER BY seq", output_row_spec().select_list()), id,
      output_row_spec()));
  // Several asks may point to one run. The newest is reported, and the greater ask_id decides when
  // two share a created_ms.
  auto ask = db.query_text(
      "SELECT ask_id FROM journal_asks WHERE run_id = ?1 ORDER BY created_ms DESC, ask_id DESC LIMIT 1", run_id);
  if (!ask) return std::unexpected("run_get parked ask: " + ask.error().message);
  snap.parked_ask_id = std::move(*ask);
  return std::optional<RunSnapshot>(std::move(snap));
}

JournalResult<std::vector<RunRow>> runs_for_pack(sql::Db& db, std::string_view pack_id, std::optional<std::int64_t> since_ms,
                                           const std::optional<std::string>& status, std::int64_t limit) {
  // The order of this vector is the order of ?1 to ?4 below. A NULL in ?2 or ?3 makes its "IS
  // NULL" test true and so switches that filter off, which lets one statement serve all
  // combinations.
  std::vector<Param> params{Param(std::string(pack_id)), since_ms ? Param(*since_ms) : Param(nullptr),
                            status ? Param(*status) : Param(nullptr), Param(limit)};
  // A run also belongs to the pack when one of its nodes does, even if its own pack_id is NULL or
  // names another pack. Sorting by run_id after created_ms keeps the cut made by LIMIT stable;
  // SQLite reads a negative limit as no limit.
  return query_rows<RunRow>(
      db,
      run_select("WHERE (pack_id = ?1 OR run_id IN (SELECT run_id FROM journal_nodes WHERE pack_id = ?1)) "
                 "AND (?2 IS NULL OR created_ms >= ?2) AND (?3 IS NULL OR status = ?3) "
                 "ORDER BY created_ms DESC, run_id DESC LIMIT ?4"),
      params, run_row_spec());
}

}  // namespace halm::journal::run
