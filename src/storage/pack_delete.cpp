/*
 * Deletes a workspace in one transaction. The requested revision, the held leases and the counter
 * limits are all checked before the first write, and each refusal after begin goes through
 * rolled_back. Packs stay as tombstoned rows, while the workspace row itself is removed just
 * before commit.
 */
#include "common/clock.h"
#include "storage/packs_internal.h"
#include "storage/pack_doors.h"

namespace halm::storage {

StorageResult<PackEnvelopeOutcome> delete_workspace_in_tx(PacksHandle& h, const PackDeleteWorkspaceRequest& req) {
  using O = PackEnvelopeOutcome;
  if (req.ws_id.empty()) return O::refused(std::nullopt, PackRefusal::Invalid);
  if (req.expected_rev < 0 || req.next_seq < 0) return O::refused(std::nullopt, PackRefusal::InvalidRevision);

  TxnFrame frame(FrameSpec::one(req.ws_id));
  auto tx = HALM_TRY(PacksTxn::begin(h, frame));

  auto current = HALM_TRY(read_workspace_revision(tx, req.ws_id));
  if (!current) return rolled_back(tx, O::refused(std::nullopt, PackRefusal::Missing));
  if (*current != req.expected_rev) return rolled_back(tx, O::conflict(std::nullopt, *current));

  {
    // One pack with a run_id on its lease blocks the whole delete; the lowest pack_id is the one
    // named in the refusal.
    auto st = HALM_TRY(tx.prepare(
        "SELECT pack_id FROM pack_leases WHERE ws_id = ?1 AND run_id IS NOT NULL ORDER BY pack_id LIMIT 1"));
    HALM_TRY_VOID(st.bind(1, req.ws_id));
    if (HALM_TRY(st.step())) {
      std::string held = HALM_TRY(st.col_text(0));
      return rolled_back(tx, O::refused(std::move(held), PackRefusal::LeaseHeld));
    }
  }

  auto [max_rev, max_seq] = HALM_TRY(live_max_probe(tx, req.ws_id));
  // The UPDATE below adds 1 to both counters, so a value already at the 64-bit maximum has to stop
  // here.
  if (max_rev == kI64Max) return rolled_back(tx, O::refused(std::nullopt, PackRefusal::RevisionExhausted));
  if (max_seq == kI64Max || req.next_seq == kI64Max)
    return rolled_back(tx, O::refused(std::nullopt, PackRefusal::JournalFenceExhausted));

  HALM_TRY(raise_workspace_floor(tx, req.ws_id, req.expected_rev));
  const std::int64_t stamp = req.updated_at ? *req.updated_at : clock::now_ms();
  // The new save_seq rises for each pack: from 7, a next_seq of 5 gives 8 and a next_seq of 20
  // gives 20.
  HALM_TRY(tx.execute(
      "UPDATE packs SET deleted = 1, revision = revision + 1, save_seq = max(save_seq + 1, ?2), last_effect_id = "
      "NULL, updated_at = ?3 WHERE ws_id = ?1 AND deleted = 0",
      req.ws_id, req.next_seq, stamp));
  HALM_TRY(tx.execute("DELETE FROM workspaces WHERE ws_id = ?1", req.ws_id));
  HALM_TRY_VOID(tx.commit());
  return O::applied({}, {WorkspaceRevision{req.ws_id, req.expected_rev}});
}

}  // namespace halm::storage
