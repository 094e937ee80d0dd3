/*
 * Moves one pack to another workspace, another id or both by re-keying its row inside one
 * transaction. Checks on the request alone come first, before anything is opened. Then the
 * optional workspace records are written, and the destination workspace, both leases, the source
 * row and the destination row are examined in that order. A refusal at any of those steps goes
 * through rolled_back, so the workspace records are undone with it. The commit comes last, after
 * the moved row has been read back for the answer.
 */
#include "storage/packs_internal.h"
#include "storage/pack_doors.h"

namespace halm::storage {

StorageResult<PackEnvelopeOutcome> move_in_tx(PacksHandle& h, PackMoveEnvelopeRequest req) {
  using O = PackEnvelopeOutcome;
  if (req.from_ws_id.empty() || req.from_pack_id.empty() || req.to_ws_id.empty() || req.to_pack_id.empty())
    return O::refused(std::nullopt, PackRefusal::Invalid);
  // At least one half of the key has to change, or the row would be moved onto itself.
  if (req.from_ws_id == req.to_ws_id && req.from_pack_id == req.to_pack_id)
    return O::refused(std::nullopt, PackRefusal::Invalid);
  if (req.expected_rev < 0 || req.save_seq < 0) return O::refused(req.from_pack_id, PackRefusal::InvalidRevision);
  // A workspace record has to belong to its own end of the move; the same holds for to_meta below.
  if (req.from_meta && req.from_meta->row.ws_id != req.from_ws_id) return O::refused(std::nullopt, PackRefusal::Invalid);
  if (req.from_meta && req.from_meta->expected_rev && *req.from_meta->expected_rev < 0)
    return O::refused(std::nullopt, PackRefusal::InvalidRevision);
  if (req.to_meta && req.to_meta->row.ws_id != req.to_ws_id) return O::refused(std::nullopt, PackRefusal::Invalid);
  if (req.to_meta && req.to_meta->expected_rev && *req.to_meta->expected_rev < 0)
    return O::refused(std::nullopt, PackRefusal::InvalidRevision);
  // Inside one workspace both records would target the same workspace row, so at most one may be
  // given.
  if (req.from_ws_id == req.to_ws_id && req.from_meta && req.to_meta)
    return O::refused(std::nullopt, PackRefusal::Invalid);

  TxnFrame frame(FrameSpec::two(req.from_ws_id, req.to_ws_id));
  auto tx = HALM_TRY(PacksTxn::begin(h, frame));

  std::vector<WorkspaceRevision> records;
  for (const auto* meta : {&req.from_meta, &req.to_meta}) {
    // `meta` points at the optional itself: one star tests for a record, two reach it. The
    // source's record is written before the destination's.
    if (!*meta) continue;
    if (auto stop = HALM_TRY(write_door_record(tx, **meta, records))) return rolled_back(tx, std::move(*stop));
  }

  // Stands after the record writes, so it judges the workspace as they left it.
  if (!HALM_TRY(workspace_exists(tx, req.to_ws_id)))
    return rolled_back(tx, O::refused(std::nullopt, PackRefusal::WorkspaceGone));

  // Held leases stop the move whatever their expiry: the move compares no times.
  auto from_lease = HALM_TRY(read_lease_row(tx, req.from_pack_id));
  if (from_lease && from_lease->run_id) return rolled_back(tx, O::refused(req.from_pack_id, PackRefusal::LeaseHeld));
  auto to_lease = HALM_TRY(read_lease_row(tx, req.to_pack_id));
  if (to_lease && to_lease->run_id) return rolled_back(tx, O::refused(req.to_pack_id, PackRefusal::LeaseHeld));

  auto source = HALM_TRY(read_pack_state(tx, req.from_ws_id, req.from_pack_id));
  if (!source) return rolled_back(tx, O::refused(req.from_pack_id, PackRefusal::Missing));
  if (source->is_deleted()) return rolled_back(tx, O::refused(req.from_pack_id, PackRefusal::Gone));
  // A stale revision is a conflict, not a refusal: with 4 expected and 5 stored, the caller gets 5
  // and the current row to decide anew.
  if (source->revision != req.expected_rev)
    return rolled_back(tx, O::conflict(req.from_pack_id, source->revision,
                                pack_snapshot(req.from_ws_id, req.from_pack_id, *source)));

  auto dest = HALM_TRY(read_pack_state(tx, req.to_ws_id, req.to_pack_id));
  // A move never overwrites. A live row and a tombstone under the new key both stop it, with
  // different reasons.
  if (dest && !dest->is_deleted()) return rolled_back(tx, O::refused(req.to_pack_id, PackRefusal::AlreadyExists));
  if (dest) return rolled_back(tx, O::refused(req.to_pack_id, PackRefusal::DestinationTombstoned));

  auto next = HALM_TRY(allocate_revision(tx, req.to_ws_id, req.to_pack_id, source->revision));
  if (std::holds_alternative<PackRefusal>(next))
    return rolled_back(tx, O::refused(req.from_pack_id, PackRefusal::RevisionExhausted));
  const std::int64_t revision = std::get<std::int64_t>(next);

  std::int64_t changed;
  // With a body, the texts and the time change in the same statement as the key; without one those
  // columns keep their values. Both forms clear last_effect_id.
  if (req.body) {
    changed = HALM_TRY(tx.execute(
        "UPDATE packs SET ws_id = ?1, pack_id = ?2, save_seq = ?3, revision = ?4, last_effect_id = NULL, title = "
        "?5, canvas_type = ?6, updated_at = ?7, content = ?8 WHERE ws_id = ?9 AND pack_id = ?10",
        req.to_ws_id, req.to_pack_id, req.save_seq, revision, req.body->title, req.body->canvas_type,
        req.body->updated_at, req.body->content, req.from_ws_id, req.from_pack_id));
  } else {
    changed = HALM_TRY(tx.execute(
        "UPDATE packs SET ws_id = ?1, pack_id = ?2, save_seq = ?3, revision = ?4, last_effect_id = NULL WHERE "
        "ws_id = ?5 AND pack_id = ?6",
        req.to_ws_id, req.to_pack_id, req.save_seq, revision, req.from_ws_id, req.from_pack_id));
  }
  // The source was read in this same transaction, so one row must match. Any other count is an
  // internal error, and nothing is committed.
  if (changed != 1)
    return std::unexpected(StorageError::internal("move re-keyed a row count other than one — unreachable"));

  auto moved = HALM_TRY(read_pack_state(tx, req.to_ws_id, req.to_pack_id));
  if (!moved) return std::unexpected(StorageError::internal("moved row vanished before snapshot — unreachable"));
  auto snap = pack_snapshot(req.to_ws_id, req.to_pack_id, *moved);
  HALM_TRY_VOID(tx.commit());
  return O::applied({std::move(snap)}, std::move(records));
}

}  // namespace halm::storage
