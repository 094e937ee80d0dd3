// Plan nodes and their commit attempts: the node state machine.
#include <fmt/format.h>

#include "journal/run/run_journal.h"
#include "storage/effect_id.h"

namespace halm::journal::run {

namespace {

// The column list and the row mapping come from the same node_row_spec, which keeps them in step.
// The tail is pasted in as SQL, so values belong in bound parameters, not in it.
std::string node_select(std::string_view tail) {
  return fmt::format("SELECT {} FROM journal_nodes {}", node_row_spec().select_list(), tail);
}

std::string node_key(std::string_view run_id, std::string_view node_id) {
  return std::string(run_id) + "/" + std::string(node_id);
}

// The node or "<op>: no node <run>/<node>".
JournalResult<NodeRow> existing_node(sql::Db& db, std::string_view op, std::string_view run_id, std::string_view node_id) {
  auto n = HALM_TRY(node_row(db, run_id, node_id));
  if (!n) return std::unexpected(std::string(op) + ": no node " + node_key(run_id, node_id));
  return std::move(*n);
}

}  // namespace

// A missing node is an empty optional here; existing_node turns that into an error for the
// operations that need the node.
JournalResult<std::optional<NodeRow>> node_row(sql::Db& db, std::string_view run_id, std::string_view node_id) {
  return query_one<NodeRow>(db, node_select("WHERE run_id = ?1 AND node_id = ?2"), "run_nodes get: ", node_row_spec(),
                            run_id, node_id);
}

// Finds or creates the node in one transaction. If run and node id already exist, the stored row
// is answered and differing fields of the request are ignored, so a repeated prepare does not
// reset a node that has moved on.
JournalResult<NodeRow> node_prepare(sql::Db& db, const NodePrepare& p) {
  return sql::with_transaction(db, [&]() -> JournalResult<NodeRow> {
    // Content sent without a schema version is stored as version 1.
    const std::int64_t content_version = p.content_schema_version.value_or(1);
    if (auto found = HALM_TRY(node_row(db, p.run_id, p.node_id))) {
      // A placeholder node may get its content later; nothing else of a found node changes.
      if (found->state != "prepared" || found->content_blob_hash || !p.content_json) return std::move(*found);
      auto ref = HALM_TRY(put_journal_blob(db, kRunNs, *p.content_json, content_version));
      auto up = db.execute(
          "UPDATE journal_nodes SET content_blob_hash = ?3, content_schema_version = ?4, updated_ms = ?5 "
          "WHERE run_id = ?1 AND node_id = ?2",
          p.run_id, p.node_id, ref.hash, ref.schema_version, journal_now_ms());
      if (!up) return std::unexpected("node_prepare placeholder: " + up.error().message);
      // Read back so that the caller sees the row as stored, including the new hash and time.
      auto again = HALM_TRY(node_row(db, p.run_id, p.node_id));
      if (!again) return std::unexpected(std::string("node_prepare: row vanished"));
      return std::move(*again);
    }

    std::optional<std::string> op_id;
    std::optional<std::string> effect_key;
    // Only landing nodes get an op id and an effect key. For other kinds both stay null, even when
    // the request carries an op_id.
    if (p.kind == "landing") {
      if (p.op_id) {
        op_id = p.op_id;
      } else {
        // The prefix is used inside a LIKE pattern, where a plain % or _ would act as a wildcard:
        // "a_b/" would also match "axb/" and inflate the count.
        const std::string escaped = like_escape(p.op_path_prefix);
        // Counts the direct children of the prefix under this owner. For "p/" the rows "p/w1" and
        // "p/w2" match, while "p/w1/w1" is left out by the second pattern because of its further
        // slash. The count is 2, so the new op id becomes "p/w3". Counting and inserting share the
        // transaction, so the number is still right when the row is written.
        auto count = db.query_i64(
            "SELECT COUNT(*) FROM journal_nodes WHERE owner_run_id = ?1 AND kind = 'landing' "
            "AND op_id LIKE ?2 ESCAPE '\\' AND op_id NOT LIKE ?3 ESCAPE '\\'",
            p.owner_run_id, escaped + "w%", escaped + "%/%");
        if (!count) return std::unexpected("node_prepare ordinal: " + count.error().message);
        op_id = fmt::format("{}w{}", p.op_path_prefix, count->value_or(0) + 1);
      }
      // The key is built from the owning run, the op id and the plan version. The run that
      // prepares the node is not part of it.
      effect_key = storage::effect_id(p.owner_run_id, *op_id, p.plan_version);
    }

    // Both stay null when no content is sent. The null hash is what marks the node as a
    // placeholder that a later prepare may fill.
    std::optional<std::string> content_hash;
    std::optional<std::int64_t> content_schema;
    if (p.content_json) {
      auto ref = HALM_TRY(put_journal_blob(db, kRunNs, *p.content_json, content_version));
      content_hash = std::move(ref.hash);
      content_schema = ref.schema_version;
    }

    // ?15 is used three times, so prepared, created and updated times of a new node are equal.
    auto ins = db.execute(
        "INSERT INTO journal_nodes (run_id, node_id, pack_id, owner_run_id, op_id, plan_version, effect_key, kind, "
        "target_kind, target_id, base_revision, remote_op_id, content_blob_hash, content_schema_version, state, "
        "attempt_count, reconcile_count, prepared_ms, created_ms, updated_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'prepared', 0, 0, ?15, ?15, ?15)",
        p.run_id, p.node_id, p.pack_id, p.owner_run_id, op_id, p.plan_version, effect_key, p.kind, p.target_kind,
        p.target_id, p.base_revision, p.remote_op_id, content_hash, content_schema, journal_now_ms());
    if (!ins) return std::unexpected("node_prepare insert: " + ins.error().message);
    auto row = HALM_TRY(node_row(db, p.run_id, p.node_id));
    if (!row) return std::unexpected(std::string("node_prepare: row vanished"));
    return std::move(*row);
  }, txn_error("node_prepare"));
}

// Opens a new attempt and moves the node to committing in one transaction, so neither is stored
// without the other. Call it before carrying out the effect; the number it returns identifies the
// attempt afterwards.
JournalResult<std::int64_t> node_committing(sql::Db& db, const AttemptStart& start) {
  return sql::with_transaction(db, [&]() -> JournalResult<std::int64_t> {
    auto node = HALM_TRY(existing_node(db, "node_committing", start.run_id, start.node_id));
    // A retryable failure may be tried again directly. A node that is committing or
    // outcome_unknown is refused, since an earlier effect may still turn out to have happened.
    if (node.state != "prepared" && node.state != "failed_retryable") {
      return std::unexpected("node_committing: node " + node_key(start.run_id, start.node_id) + " is " + node.state +
                             ", not prepared");
    }
    // Numbers start at 1 and continue over retries: attempt_count 0 gives attempt 1, and after a
    // retryable failure the next one is 2.
    const std::int64_t attempt_no = node.attempt_count + 1;
    const std::int64_t now = journal_now_ms();
    auto ins = db.execute(
        "INSERT INTO journal_attempts (pack_id, run_id, node_id, attempt_no, by_run_id, tool_call_id, kind, state, "
        "started_ms, input_blob_hash, input_schema_version, effect_may_have_committed) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'committing', ?8, ?9, ?10, 0)",
        node.pack_id, start.run_id, start.node_id, attempt_no, start.by_run_id, start.tool_call_id, start.kind, now, start.input_hash,
        start.input_schema_version);
    if (!ins) return std::unexpected("node_committing attempt: " + ins.error().message);
    // Stores the new number as the count and clears the error left by an earlier failure.
    auto up = db.execute(
        "UPDATE journal_nodes SET state = 'committing', attempt_count = ?3, committing_ms = ?4, updated_ms = ?4, "
        "error_class = NULL WHERE run_id = ?1 AND node_id = ?2",
        start.run_id, start.node_id, attempt_no, now);
    if (!up) return std::unexpected("node_committing update: " + up.error().message);
    return attempt_no;
  }, txn_error("node_committing"));
}

JournalResult<void> node_committed(sql::Db& db, const NodeCommit& commit) {
  return sql::with_transaction(db, [&]() -> JournalResult<void> {
    auto node = HALM_TRY(existing_node(db, "node_committed", commit.run_id, commit.node_id));
    // outcome_unknown is accepted as well, so a node whose effect is later confirmed can still be
    // closed as committed.
    if (node.state != "committing" && node.state != "outcome_unknown")
      return std::unexpected("node_committed: node " + node_key(commit.run_id, commit.node_id) + " is " + node.state);
    const std::int64_t now = journal_now_ms();
    auto up = db.execute(
        "UPDATE journal_nodes SET state = 'committed', receipt = ?3, observed_revision = ?4, terminal_ms = ?5, "
        "updated_ms = ?5, error_class = NULL WHERE run_id = ?1 AND node_id = ?2",
        commit.run_id, commit.node_id, commit.receipt, commit.observed_revision, now);
    if (!up) return std::unexpected("node_committed update: " + up.error().message);
    // Without an attempt number only the node row changes. With one, the attempt gets the same end
    // time as the node and is marked as having had its effect.
    if (commit.attempt_no) {
      auto at = db.execute(
          "UPDATE journal_attempts SET state = 'committed', ended_ms = ?4, result_blob_hash = ?5, "
          "result_schema_version = ?6, effect_may_have_committed = 1 "
          "WHERE run_id = ?1 AND node_id = ?2 AND attempt_no = ?3",
          commit.run_id, commit.node_id, *commit.attempt_no, now, commit.result_hash, commit.result_schema_version);
      if (!at) return std::unexpected("node_committed attempt: " + at.error().message);
    }
    return {};
  }, txn_error("node_committed"));
}

// Closes a running attempt as failed. The class picks the node's state: terminal ends it,
// retryable lets node_committing start again, and may_have_committed leads to outcome_unknown,
// from which a direct retry is refused.
JournalResult<void> node_failed(sql::Db& db, const NodeFailure& failure) {
  return sql::with_transaction(db, [&]() -> JournalResult<void> {
    auto node = HALM_TRY(existing_node(db, "node_failed", failure.run_id, failure.node_id));
    if (node.state != "committing")
      return std::unexpected("node_failed: node " + node_key(failure.run_id, failure.node_id) + " is " + node.state + ", not committing");
    std::string_view next;
    if (failure.klass == "terminal") next = "failed_terminal";
    else if (failure.klass == "retryable") next = "failed_retryable";
    else if (failure.klass == "may_have_committed") next = "outcome_unknown";
    else return std::unexpected("node_failed: unknown class " + std::string(failure.klass));
    const std::int64_t now = journal_now_ms();
    // Only a terminal failure sets the terminal time. In the other cases the null makes COALESCE
    // keep the stored value.
    const std::optional<std::int64_t> terminal =
        next == "failed_terminal" ? std::optional<std::int64_t>(now) : std::nullopt;
    auto up = db.execute(
        "UPDATE journal_nodes SET state = ?3, error_class = ?4, updated_ms = ?5, terminal_ms = COALESCE(?6, terminal_ms) "
        "WHERE run_id = ?1 AND node_id = ?2",
        failure.run_id, failure.node_id, next, failure.error_class, now, terminal);
    if (!up) return std::unexpected("node_failed update: " + up.error().message);
    // The attempt is recorded as failed in all three classes. Its flag is 1 only for
    // may_have_committed, which preserves the doubt on the attempt itself.
    auto at = db.execute(
        "UPDATE journal_attempts SET state = 'failed', ended_ms = ?4, error_class = ?5, effect_may_have_committed = ?6 "
        "WHERE run_id = ?1 AND node_id = ?2 AND attempt_no = ?3",
        failure.run_id, failure.node_id, failure.attempt_no, now, failure.error_class, std::int64_t{failure.klass == "may_have_committed" ? 1 : 0});
    if (!at) return std::unexpected("node_failed attempt: " + at.error().message);
    return {};
  }, txn_error("node_failed"));
}

// Moves an unfinished node by recovery instead of by the normal course of an attempt. Target and
// current state are both checked before the transaction writes.
JournalResult<void> node_set_state(sql::Db& db, const NodeStateChange& change) {
  // These three targets end the node: they set terminal_ms and close an attempt still in progress.
  const bool closes = change.state == "blocked" || change.state == "superseded" || change.state == "failed_terminal";
  if (!closes && change.state != "prepared" && change.state != "outcome_unknown")
    return std::unexpected("node_set_state: " + std::string(change.state) + " is not a recovery target");
  auto node = HALM_TRY(existing_node(db, "node_set_state", change.run_id, change.node_id));
  // Committed, blocked, superseded and failed_terminal nodes are refused here. In particular, a
  // blocked node cannot be reopened this way; node_reopen_budget does that for budget blocks.
  if (node.state != "prepared" && node.state != "committing" && node.state != "outcome_unknown" &&
      node.state != "failed_retryable") {
    return std::unexpected("node_set_state: node " + node_key(change.run_id, change.node_id) + " is terminal (" + node.state + ")");
  }
  return sql::with_transaction(db, [&]() -> JournalResult<void> {
    const std::int64_t now = journal_now_ms();
    const std::optional<std::int64_t> terminal = closes ? std::optional<std::int64_t>(now) : std::nullopt;
    // error_class and terminal_ms are overwritten even with null, so returning to prepared clears
    // them. observed_revision is kept when the change brings none.
    auto up = db.execute(
        "UPDATE journal_nodes SET state = ?3, error_class = ?4, observed_revision = COALESCE(?5, observed_revision), "
        "terminal_ms = ?6, updated_ms = ?7 WHERE run_id = ?1 AND node_id = ?2",
        change.run_id, change.node_id, change.state, change.error_class, change.observed_revision, terminal, now);
    if (!up) return std::unexpected("node_set_state: " + up.error().message);
    if (closes) {
      // Touches only attempts still committing. One that node_failed already closed keeps its own
      // error and its flag, so a recorded doubt about its effect is not erased.
      auto at = db.execute(
          "UPDATE journal_attempts SET state = 'failed', ended_ms = ?3, error_class = COALESCE(?4, error_class), "
          "effect_may_have_committed = 0 WHERE run_id = ?1 AND node_id = ?2 AND state = 'committing'",
          change.run_id, change.node_id, now, change.error_class);
      if (!at) return std::unexpected("node_set_state attempt: " + at.error().message);
    }
    return {};
  }, txn_error("node_set_state"));
}

// Reopens the run's nodes blocked with error class budget; nodes blocked for other reasons stay as
// they are. attempt_count is not reset, so a node with 2 attempts continues with attempt 3.
JournalResult<std::int64_t> node_reopen_budget(sql::Db& db, std::string_view run_id) {
  auto r = db.execute(
      "UPDATE journal_nodes SET state = 'prepared', error_class = NULL, terminal_ms = NULL, updated_ms = ?2 "
      "WHERE run_id = ?1 AND state = 'blocked' AND error_class = 'budget'",
      run_id, journal_now_ms());
  if (!r) return std::unexpected("node_reopen_budget: " + r.error().message);
  return *r;
}

// Raises the count and reads it back, for example from 2 to 3. An unknown node changes no row in
// the UPDATE and is noticed only by the read, which then reports that no row came back.
JournalResult<std::int64_t> node_reconcile_tick(sql::Db& db, std::string_view run_id, std::string_view node_id) {
  auto up = db.execute(
      "UPDATE journal_nodes SET reconcile_count = reconcile_count + 1, updated_ms = ?3 WHERE run_id = ?1 AND node_id = ?2",
      run_id, node_id, journal_now_ms());
  if (!up) return std::unexpected("node_reconcile_tick: " + up.error().message);
  auto n = db.query_i64("SELECT reconcile_count FROM journal_nodes WHERE run_id = ?1 AND node_id = ?2", run_id, node_id);
  if (!n) return std::unexpected("node_reconcile_tick read: " + n.error().message);
  if (!*n) return std::unexpected(std::string("node_reconcile_tick read: Query returned no rows"));
  return **n;
}

JournalResult<std::optional<NodeRow>> node_find(sql::Db& db, std::string_view pack_id, std::string_view run_id,
                                          std::string_view node_id) {
  return query_one<NodeRow>(db, node_select("WHERE pack_id = ?1 AND run_id = ?2 AND node_id = ?3"), "node_find: ",
                            node_row_spec(), pack_id, run_id, node_id);
}

JournalResult<std::vector<NodeRow>> nodes_by_state(sql::Db& db, std::string_view state,
                                             const std::vector<std::string>& pack_ids) {
  // The state is bound first because its placeholder comes first in both queries; pack ids follow
  // in list order. Two packs give three parameters for three placeholders, and the counts must
  // agree.
  std::vector<Param> params{Param(std::string(state))};
  if (pack_ids.empty()) {
    return query_node_rows(db, node_select("WHERE state = ?1 ORDER BY created_ms, run_id, node_id"), params);
  }
  for (const auto& p : pack_ids) params.emplace_back(p);
  // Only "?" placeholders are added to the text; every pack id is bound.
  const std::string sql_text = node_select("WHERE state = ? AND pack_id IN (" + placeholders(pack_ids.size()) +
                                           ") ORDER BY created_ms, run_id, node_id");
  return query_node_rows(db, sql_text, params);
}

// Selects by the owning run and op id, not by run_id, so nodes prepared by different runs for the
// same slot come back together, oldest first.
JournalResult<std::vector<NodeRow>> nodes_for_slot(sql::Db& db, std::string_view owner_run_id, std::string_view op_id) {
  return query_node_rows(db, node_select("WHERE owner_run_id = ?1 AND op_id = ?2 ORDER BY created_ms"),
                         {Param(std::string(owner_run_id)), Param(std::string(op_id))});
}

}  // namespace halm::journal::run
