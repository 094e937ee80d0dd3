// Run outputs and acceptance verdicts.
#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/record.h"
#include "common/text.h"
#include "journal/run/run_journal.h"

namespace halm::journal::run {

// The content blob and the row that points to it are written inside one transaction, so both
// belong to the same unit of work. The row takes its hash, schema version and byte count from the
// stored blob's ref, not from the caller.
JournalResult<OutputPutResult> run_output_put(sql::Db& db, const OutputPut& put) {
  return sql::with_transaction(db, [&]() -> JournalResult<OutputPutResult> {
    auto ref = HALM_TRY(put_journal_blob(db, kRunNs, put.content, put.schema_version));
    std::int64_t used = 0;
    if (put.seq) {
      // A seq given by the caller is used as it stands; the table is not asked whether it is
      // taken.
      used = *put.seq;
    } else {
      // Numbers run separately for each pair of run and output kind. With seq 1, 2 and 5 stored
      // the next is 6, so gaps are not filled; with no rows COALESCE turns the NULL maximum into 0
      // and the result is 1.
      auto next = db.query_i64(
          "SELECT COALESCE(MAX(seq), 0) + 1 FROM journal_outputs WHERE run_id = ?1 AND output_kind = ?2", put.run_id,
          put.output_kind);
      if (!next) return std::unexpected("run_output_put seq: " + next.error().message);
      used = next->value_or(1);
    }
    auto ins = db.execute(
        "INSERT INTO journal_outputs (pack_id, run_id, seq, output_kind, node_id, attempt_no, tool_call_id, name, "
        "blob_hash, schema_version, bytes, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        put.pack_id, put.run_id, used, put.output_kind, put.node_id, put.attempt_no, put.tool_call_id, put.name, ref.hash, ref.schema_version,
        ref.bytes, journal_now_ms());
    if (!ins) return std::unexpected("run_output_put insert: " + ins.error().message);
    return OutputPutResult{used, std::move(ref)};
  }, txn_error("run_output_put"));
}

// Replaces the whole verdict set of a run. An empty list is valid and just clears what was stored.
JournalResult<void> run_verdicts_put(sql::Db& db, std::string_view run_id, const std::optional<std::string>& pack_id,
                               const std::vector<VerdictRow>& verdicts) {
  // The whole list is checked before the transaction opens, so a bad entry at its end is refused
  // while the stored verdicts are still untouched.
  for (const auto& v : verdicts) {
    if (v.verdict != "pass" && v.verdict != "fail" && v.verdict != "unknown")
      return std::unexpected("run_verdicts_put: verdict " + text::debug_quote(v.verdict) + " is not pass|fail|unknown");
    if (v.verdict == "pass" && v.evidence_refs.empty()) {
      return std::unexpected(fmt::format(
          "run_verdicts_put: a `pass` on (deliverable {}, {}) carries no evidence_refs — missing durable evidence is "
          "`unknown`, never `pass`",
          v.deliverable_idx, v.predicate_id));
    }
  }
  return sql::with_transaction(db, [&]() -> JournalResult<void> {
    // Read once, so the rows of one set share the same created_ms.
    const std::int64_t now = journal_now_ms();
    if (auto c = db.execute("DELETE FROM journal_verdicts WHERE run_id = ?1", run_id); !c)
      return std::unexpected("run_verdicts_put clear: " + c.error().message);
    for (const auto& v : verdicts) {
      // Stored as JSON array text, the form map_verdict_row parses back.
      const std::string refs = wire::json_array(v.evidence_refs);
      auto ins = db.execute(
          "INSERT INTO journal_verdicts (pack_id, run_id, deliverable_idx, predicate_id, evaluator_version, target, "
          "actual, verdict, reason, evidence_refs, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          pack_id, run_id, v.deliverable_idx, v.predicate_id, v.evaluator_version, v.target, v.actual, v.verdict,
          v.reason, refs, now);
      if (!ins) return std::unexpected("run_verdicts_put insert: " + ins.error().message);
    }
    return {};
  }, txn_error("run_verdicts_put"));
}

// Reads by position, so the indexes must follow the SELECT list in run_verdicts_get: 0 is
// deliverable_idx, 5 is verdict, 7 is evidence_refs. Change both together.
sql::Result<VerdictRow> map_verdict_row(const sql::Stmt& st) {
  VerdictRow v;
  const std::string refs_text = HALM_TRY(read_text(st, 7));
  auto refs = wire::read_text(wire::list(wire::text()), refs_text);
  if (!refs) return std::unexpected(conversion_error(st, 7, "verdict evidence_refs is not valid JSON: " + refs.error()));
  v.evidence_refs = std::move(*refs);
  v.verdict = HALM_TRY(read_text(st, 5));
  v.actual = HALM_TRY(read_opt_text(st, 4));
  v.reason = HALM_TRY(read_opt_text(st, 6));
  // A pass is only ever reported with the evidence that backs it.
  if (v.verdict == "pass" && v.evidence_refs.empty()) {
    // An empty array is valid JSON and gets past the parse above. The change is made in the
    // returned row only: the table keeps its text, and a stored reason is overwritten here.
    v.verdict = "unknown";
    v.reason = "evidence_missing_on_read";
  }
  v.deliverable_idx = HALM_TRY(read_i64(st, 0));
  v.predicate_id = HALM_TRY(read_text(st, 1));
  v.evaluator_version = HALM_TRY(read_text(st, 2));
  v.target = HALM_TRY(read_opt_text(st, 3));
  return v;
}

// A run without verdicts gives an empty vector, while one unreadable row fails the whole call.
JournalResult<std::vector<VerdictRow>> run_verdicts_get(sql::Db& db, std::string_view run_id) {
  return query_rows<VerdictRow>(db,
                                "SELECT deliverable_idx, predicate_id, evaluator_version, target, actual, verdict, "
                                "reason, evidence_refs FROM journal_verdicts WHERE run_id = ?1 "
                                "ORDER BY deliverable_idx, predicate_id",
                                {Param(std::string(run_id))}, map_verdict_row);
}

}  // namespace halm::journal::run
