// Pruning of run records when their pack goes away, with the sweep of
// "agent-run" blobs that nothing references any more.
#include <fmt/format.h>

#include <unordered_set>

#include "journal/run/run_journal.h"

namespace halm::journal::run {

namespace {

// Runs `sql_text` with the given parameters and answers the changed-row count.
JournalResult<std::uint64_t> exec_params(sql::Db& db, const std::string& sql_text, const std::vector<Param>& params,
                                   std::string_view prefix) {
  // Puts the caller's prefix before the database message, so the error tells which delete failed.
  auto fail = [&](const sql::Error& e) { return std::unexpected(std::string(prefix) + e.message); };
  auto st = db.prepare(sql_text);
  if (!st) return fail(st.error());
  if (auto b = bind_params(*st, params); !b) return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  // The count belongs to the latest change on this connection, so it is read before another
  // statement can run. A delete that matches no row gives 0.
  return static_cast<std::uint64_t>(db.changes());
}

// Repeats the whole list, not each id: a and b with times 2 give a, b, a, b. That is the order in
// which two IN lists in one statement take their plain ? parameters.
std::vector<Param> id_params(const std::vector<std::string>& ids, int times = 1) {
  std::vector<Param> out;
  for (int t = 0; t < times; ++t)
    for (const auto& id : ids) out.emplace_back(id);
  return out;
}

// Upper case is refused on purpose of the lookup: strike_mentioned lowers its window before it
// searches the set, so an upper-case hash in there could not be found.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Removes from `pending` every hash that occurs in `payload`, compared the way
// LIKE compares (ASCII letters without regard to case).
void strike_mentioned(std::string_view payload, std::unordered_set<std::string>& pending) {
  // Length of the unbroken stretch of hex digits that ends at the current character; another
  // character sets it back to 0.
  std::size_t run = 0;
  std::string window;
  for (std::size_t i = 0; i < payload.size() && !pending.empty(); ++i) {
    run = is_hex(payload[i]) ? run + 1 : 0;
    // From 64 digits on, each further digit closes a new window. A stretch of 66 digits is tested
    // at offsets 0, 1 and 2, because a hash inside a longer hex stretch counts as mentioned too,
    // as it would with LIKE and a % on both sides.
    if (run < 64) continue;
    window.assign(payload.substr(i - 63, 64));
    for (char& c : window) c = lower(c);
    pending.erase(window);
  }
}

// The receipt pattern of a "pack-create" node that names the pack.
std::string receipt_pattern(std::string_view pack_id) {
  // Escaping keeps a % or _ in the id from acting as a wildcard and goes with the ESCAPE clause in
  // kNodeOfPack. The pattern has no space after the colon, so it matches compact JSON only.
  return "%\"packId\":\"" + like_escape(pack_id) + "\"%";
}

// Condition shared by several statements. It needs journal_nodes under the alias n, the pack id as
// ?1 and the receipt_pattern text as ?2.
constexpr std::string_view kNodeOfPack =
    "(n.pack_id = ?1 OR (n.target_kind = 'pack-create' AND n.receipt LIKE ?2 ESCAPE '\\'))";

}  // namespace

// Works in two steps: the query finds blobs that its listed hash columns do not name, then event
// payloads may still save some of them. The sweep covers the whole namespace, not just the runs
// pruned last, and answers how many blobs it deleted.
JournalResult<std::uint64_t> prune_run_blobs(sql::Db& db) {
  auto fail = [](const sql::Error& e) { return std::unexpected("run prune blobs: " + e.message); };
  // Column references are gathered once into the NOT IN set; NULLs are kept out
  // of it, since one NULL there would make NOT IN match nothing.
  std::vector<std::string> unreferenced;
  {
    auto st = db.prepare(
        "SELECT hash FROM journal_blobs WHERE ns = 'agent-run' AND hash NOT IN ("
        "SELECT blob_hash FROM journal_outputs WHERE blob_hash IS NOT NULL "
        "UNION SELECT input_blob_hash FROM journal_attempts WHERE input_blob_hash IS NOT NULL "
        "UNION SELECT result_blob_hash FROM journal_attempts WHERE result_blob_hash IS NOT NULL "
        "UNION SELECT content_blob_hash FROM journal_nodes WHERE content_blob_hash IS NOT NULL "
        "UNION SELECT manifest_hash FROM journal_runs WHERE manifest_hash IS NOT NULL "
        "UNION SELECT target_snapshot_hash FROM journal_runs WHERE target_snapshot_hash IS NOT NULL "
        "UNION SELECT acceptance_spec_hash FROM journal_runs WHERE acceptance_spec_hash IS NOT NULL)");
    if (!st) return fail(st.error());
    auto rows = collect_rows<std::string>(*st, [](const sql::Stmt& s) { return s.col_text(0); });
    if (!rows) return fail(rows.error());
    unreferenced = std::move(*rows);
  }
  // Without candidates there is no need to read the event payloads at all.
  if (unreferenced.empty()) return std::uint64_t{0};

  // Event payloads keep a blob alive when they mention its hash anywhere. They
  // are read once for all candidates instead of one LIKE scan per blob.
  std::unordered_set<std::string> pending;
  std::vector<std::string> unusual;  // hashes not of the sha256 form, checked with LIKE itself
  for (auto& h : unreferenced) {
    if (is_lower_hex64(h)) pending.insert(h);
    else unusual.push_back(h);
  }
  if (!pending.empty()) {
    auto st = db.prepare("SELECT payload FROM journal_events WHERE ns = 'agent-run' AND payload IS NOT NULL");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      // Stops at the last row, or earlier once each candidate has been found in a payload and
      // nothing is left to decide.
      if (!*row || pending.empty()) break;
      auto payload = st->col_blob(0);
      if (!payload) continue;  // a non-text payload never matches a LIKE pattern of text
      strike_mentioned(*payload, pending);
    }
  }
  // What is still pending was mentioned in none of the payloads read.
  std::vector<std::string> doomed(pending.begin(), pending.end());
  for (const auto& h : unusual) {
    // LIKE ignores the case of ASCII letters, so these hashes are compared by the same rule as the
    // ones in the set.
    auto hit = db.query_i64(
        "SELECT EXISTS (SELECT 1 FROM journal_events e WHERE e.ns = 'agent-run' AND e.payload LIKE '%' || ?1 || '%')",
        h);
    if (!hit) return fail(hit.error());
    if (hit->value_or(0) == 0) doomed.push_back(h);
  }

  std::uint64_t deleted = 0;
  for (const auto& h : doomed) {
    auto r = db.execute("DELETE FROM journal_blobs WHERE ns = 'agent-run' AND hash = ?1", h);
    if (!r) return fail(r.error());
    deleted += static_cast<std::uint64_t>(*r);
  }
  return deleted;
}

// The mode sets how much goes. Each mode removes asks, events and entries; keep_run leaves
// verdicts and the run row, drop_run removes these as well, and full also removes attempts, nodes
// and outputs that carry a pack_id. It opens no transaction itself, so a caller that wants all or
// nothing must wrap it, as both callers here do.
JournalResult<PruneReport> prune_runs(sql::Db& db, const std::vector<std::string>& run_ids, PruneMode mode) {
  PruneReport rep;
  // An empty list gives a report of zeros and runs no SQL, the blob sweep included. It also keeps
  // an empty IN list out of the statements below.
  if (run_ids.empty()) return rep;
  const std::string list = "(" + placeholders(run_ids.size()) + ")";
  const auto ids = id_params(run_ids);
  const bool full = mode == PruneMode::full;

  // Outside full mode only outputs without a pack are removed, so outputs of other packs in a
  // shared run survive.
  rep.outputs = HALM_TRY(exec_params(
      db,
      full ? "DELETE FROM journal_outputs WHERE run_id IN " + list
           : "DELETE FROM journal_outputs WHERE pack_id IS NULL AND run_id IN " + list,
      ids, "run prune: "));
  if (full) {
    // Also takes attempts that these runs made on nodes of other runs, found through by_run_id.
    // The statement holds two IN lists, so two ids need four parameters.
    rep.attempts = HALM_TRY(exec_params(
        db, "DELETE FROM journal_attempts WHERE run_id IN " + list + " OR by_run_id IN " + list, id_params(run_ids, 2),
        "run prune attempts: "));
    rep.nodes = HALM_TRY(exec_params(db, "DELETE FROM journal_nodes WHERE run_id IN " + list, ids, "run prune: "));
  }
  HALM_TRY(exec_params(db, "DELETE FROM journal_asks WHERE run_id IN " + list, ids, "run prune: "));
  if (mode != PruneMode::keep_run) {
    HALM_TRY(exec_params(db, "DELETE FROM journal_verdicts WHERE run_id IN " + list, ids, "run prune: "));
    rep.runs = HALM_TRY(exec_params(db, "DELETE FROM journal_runs WHERE run_id IN " + list, ids, "run prune: "));
  }
  rep.events = HALM_TRY(exec_params(db, "DELETE FROM journal_events WHERE ns = 'agent-run' AND id IN " + list, ids,
                                    "run prune events: "));
  rep.entries = HALM_TRY(exec_params(db, "DELETE FROM journal_entries WHERE ns = 'agent-run' AND id IN " + list, ids,
                                     "run prune entries: "));
  // Comes last because the rows and events deleted above may have held the last reference to a
  // blob.
  rep.blobs = HALM_TRY(prune_run_blobs(db));
  return rep;
}

// Runs are sorted into three groups. Runs of this pack that still hold rows of other packs are
// detached from it, its other runs are dropped, and runs without a pack that held rows of this one
// are removed if no pack is left in them.
JournalResult<PruneReport> run_prune_pack(sql::Db& db, std::string_view pack_id) {
  return sql::with_transaction(db, [&]() -> JournalResult<PruneReport> {
    const std::string p(pack_id);
    const std::vector<Param> p_and_pattern{Param(p), Param(receipt_pattern(pack_id))};
    const std::vector<Param> p_only{Param(p)};

    // Must be collected before the deletes below, since the node and output rows that tie these
    // runs to the pack are gone afterwards.
    auto detached = HALM_TRY(query_rows<std::string>(
        db,
        fmt::format("SELECT r.run_id FROM journal_runs r WHERE r.pack_id IS NULL AND ("
                    "EXISTS (SELECT 1 FROM journal_nodes n WHERE n.run_id = r.run_id AND {}) "
                    "OR EXISTS (SELECT 1 FROM journal_outputs o WHERE o.run_id = r.run_id AND o.pack_id = ?1))",
                    kNodeOfPack),
        p_and_pattern, map_text_row));

    PruneReport rep;
    // Attempts go before nodes: they are matched through their node row, and with the nodes
    // deleted first this would find nothing.
    rep.attempts = HALM_TRY(exec_params(
        db,
        fmt::format("DELETE FROM journal_attempts WHERE EXISTS (SELECT 1 FROM journal_nodes n WHERE "
                    "n.run_id = journal_attempts.run_id AND n.node_id = journal_attempts.node_id AND {})",
                    kNodeOfPack),
        p_and_pattern, "run_prune_pack attempts: "));
    // The alias is there so that kNodeOfPack, which speaks of n, fits a DELETE.
    rep.nodes = HALM_TRY(exec_params(db, fmt::format("DELETE FROM journal_nodes AS n WHERE {}", kNodeOfPack),
                                     p_and_pattern, "run_prune_pack nodes: "));
    rep.outputs = HALM_TRY(
        exec_params(db, "DELETE FROM journal_outputs WHERE pack_id = ?1", p_only, "run_prune_pack outputs: "));
    HALM_TRY(exec_params(db, "DELETE FROM journal_constraints WHERE pack_id = ?1", p_only, "run_prune_pack constraints: "));
    HALM_TRY(exec_params(db, "DELETE FROM journal_pack_schema WHERE pack_id = ?1", p_only, "run_prune_pack pack_schema: "));

    // Runs of the pack that still hold rows of other packs stay, detached.
    auto shared = HALM_TRY(query_texts(
        db,
        "SELECT r.run_id FROM journal_runs r WHERE r.pack_id = ?1 AND ("
        "EXISTS (SELECT 1 FROM journal_nodes n WHERE n.run_id = r.run_id AND n.pack_id IS NOT NULL) "
        "OR EXISTS (SELECT 1 FROM journal_outputs o WHERE o.run_id = r.run_id AND o.pack_id IS NOT NULL))",
        p));
    // Clears the shared runs of their pack-less outputs, asks, events and entries, while the run
    // rows stay.
    auto kept = HALM_TRY(prune_runs(db, shared, PruneMode::keep_run));
    if (!shared.empty()) {
      // The timestamp comes first because the ? in SET stands before those of the IN list, and
      // plain ? parameters are numbered from left to right.
      std::vector<Param> params{Param(journal_now_ms())};
      for (const auto& id : shared) params.emplace_back(id);
      HALM_TRY(exec_params(db,
                           "UPDATE journal_runs SET pack_id = NULL, updated_ms = ? WHERE run_id IN (" +
                               placeholders(shared.size()) + ")",
                           params, "run_prune_pack rehome: "));
    }

    // Relies on the update above: shared runs now have a NULL pack_id, so this finds just the runs
    // that hold no rows of other packs.
    auto remaining = HALM_TRY(query_texts(db, "SELECT run_id FROM journal_runs WHERE pack_id = ?1", p));
    auto dropped = HALM_TRY(prune_runs(db, remaining, PruneMode::drop_run));

    std::vector<std::string> orphans;
    for (const auto& id : detached) {
      // Asked again after the deletes. A run that touched packs A and B keeps its B rows when A is
      // pruned, so it holds a pack and is not an orphan.
      auto holds = db.query_i64(
          "SELECT EXISTS (SELECT 1 FROM journal_nodes WHERE run_id = ?1 AND pack_id IS NOT NULL) "
          "OR EXISTS (SELECT 1 FROM journal_outputs WHERE run_id = ?1 AND pack_id IS NOT NULL)",
          id);
      if (!holds) return std::unexpected("run_prune_pack orphan check: " + holds.error().message);
      if (holds->value_or(0) == 0) orphans.push_back(id);
    }
    auto whole = HALM_TRY(prune_runs(db, orphans, PruneMode::full));

    // Shared runs are not counted, since their rows stay. Nodes and attempts are added from the
    // full prune alone, as the other two modes leave those counts at 0.
    rep.runs = dropped.runs + whole.runs;
    rep.nodes += whole.nodes;
    rep.attempts += whole.attempts;
    rep.outputs += kept.outputs + dropped.outputs + whole.outputs;
    rep.entries = kept.entries + dropped.entries + whole.entries;
    rep.events = kept.events + dropped.events + whole.events;
    rep.blobs = kept.blobs + dropped.blobs + whole.blobs;
    return rep;
  }, txn_error("run_prune_pack"));
}

// Removes runs whose pack is not in the given list. An empty list means that no pack is live and
// selects each run with a pack_id, so the caller must pass the complete list. Runs without a pack
// are not selected.
JournalResult<PruneReport> run_prune_orphans(sql::Db& db, const std::vector<std::string>& live_pack_ids) {
  return sql::with_transaction(db, [&]() -> JournalResult<PruneReport> {
    const std::string sql_text =
        live_pack_ids.empty()
            ? std::string("SELECT run_id FROM journal_runs WHERE pack_id IS NOT NULL")
            : "SELECT run_id FROM journal_runs WHERE pack_id IS NOT NULL AND pack_id NOT IN (" +
                  placeholders(live_pack_ids.size()) + ")";
    auto orphaned = HALM_TRY(query_rows<std::string>(db, sql_text, id_params(live_pack_ids), map_text_row));
    // Full mode deletes by run id, so nodes and outputs of these runs go whatever pack they name.
    return prune_runs(db, orphaned, PruneMode::full);
  }, txn_error("run_prune_orphans"));
}

}  // namespace halm::journal::run
