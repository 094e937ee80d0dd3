/*
 * Writes an optional workspace record and a list of packs in one transaction. Request-wide checks
 * run before it opens and item checks before its first write; then each item becomes a
 * PackCommitRequest for commit_in_tx. The first item that is not applied rolls back the record and
 * all earlier items, and its pack id goes into the answer.
 */
#include <set>
#include <string>

#include "storage/packs_internal.h"
#include "storage/pack_doors.h"

namespace halm::storage {

namespace {

std::optional<PackRefusal> item_check(const PackEnvelopeItem& it) {
  if (it.pack_id.empty()) return PackRefusal::Invalid;
  if (it.next_seq < 0) return PackRefusal::InvalidFence;
  return mode_content_check(it.mode, it.content);
}

}  // namespace

StorageResult<PackEnvelopeOutcome> envelope_in_tx(PacksHandle& h, PackEnvelopeRequest req) {
  using O = PackEnvelopeOutcome;
  if (req.ws_id.empty() || req.writer_version < 0) return O::refused(std::nullopt, PackRefusal::Invalid);
  // The frame covers req.ws_id alone, so a record for another workspace is refused.
  if (req.record && req.record->row.ws_id != req.ws_id) return O::refused(std::nullopt, PackRefusal::Invalid);
  if (req.record && req.record->expected_rev && *req.record->expected_rev < 0)
    return O::refused(std::nullopt, PackRefusal::InvalidRevision);
  {
    // The set holds views into req.items, which stays unchanged while the set lives.
    std::set<std::string_view> seen;
    for (const auto& it : req.items)
      if (!seen.insert(it.pack_id).second) return O::refused(it.pack_id, PackRefusal::DuplicateItem);
  }

  TxnFrame frame(FrameSpec::one(req.ws_id));
  auto tx = HALM_TRY(PacksTxn::begin(h, frame));

  for (const auto& it : req.items)
    if (auto why = item_check(it)) return rolled_back(tx, O::refused(it.pack_id, *why));

  std::vector<WorkspaceRevision> records;
  if (req.record) {
    // A returned value is a finished refusal or conflict; an empty one means that the envelope
    // goes on.
    if (auto stop = HALM_TRY(write_door_record(tx, *req.record, records))) return rolled_back(tx, std::move(*stop));
  }

  std::vector<PackSnapshot> snapshots;
  for (auto& it : req.items) {
    PackCommitRequest one;
    one.ws_id = req.ws_id;
    // The id is copied, not moved like the content, because the conflict and refusal answers below
    // still need it.
    one.pack_id = it.pack_id;
    one.mode = it.mode;
    one.content = std::move(it.content);
    one.meta_delta = std::move(it.meta_delta);
    one.writer_version = req.writer_version;
    one.next_seq = it.next_seq;
    one.lease = std::move(it.lease);
    auto oc = HALM_TRY(commit_in_tx(tx, one, std::nullopt));
    if (auto* a = std::get_if<CommitApplied>(&oc)) {
      snapshots.push_back(std::move(a->snapshot));
      continue;
    }
    if (auto* c = std::get_if<CommitConflict>(&oc))
      return rolled_back(tx, O::conflict(it.pack_id, c->current_rev, std::move(c->snapshot)));
    if (auto* r = std::get_if<CommitRefused>(&oc))
      return rolled_back(tx, O::refused(it.pack_id, r->reason, std::move(r->snapshot)));
    // Replays need an effect stamp, and envelope items carry none.
    return rolled_back(tx, O::refused(it.pack_id, PackRefusal::Invalid));
  }
  HALM_TRY_VOID(tx.commit());
  return O::applied(std::move(snapshots), std::move(records));
}

}  // namespace halm::storage
