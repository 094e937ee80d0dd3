#include <set>
#include <string>

#include "storage/pack_commit.h"
#include "storage/pack_doors.h"

namespace halm::storage {

namespace {

std::optional<PackRefusal> item_check(const PackEnvelopeItem& it) {
  if (it.pack_id.empty()) return PackRefusal::Invalid;
  if (it.next_seq < 0) return PackRefusal::InvalidFence;
  switch (it.mode.kind) {
    case ModeKind::Update:
    case ModeKind::Resurrect:
      if (it.mode.expected_rev < 0) return PackRefusal::InvalidRevision;
      if (!it.content) return PackRefusal::Invalid;
      break;
    case ModeKind::CreateAbsent:
      if (!it.content) return PackRefusal::Invalid;
      break;
    case ModeKind::Tombstone:
      if (it.mode.expected_rev < 0) return PackRefusal::InvalidRevision;
      if (it.content) return PackRefusal::Invalid;
      break;
  }
  return std::nullopt;
}

// A decided answer other than applied: the transaction is rolled back first.
StorageResult<PackEnvelopeOutcome> undo(PacksTxn& tx, PackEnvelopeOutcome o) {
  HALM_TRY_VOID(tx.rollback());
  return o;
}

}  // namespace

StorageResult<PackEnvelopeOutcome> envelope_in_tx(PacksHandle& h, PackEnvelopeRequest req) {
  using O = PackEnvelopeOutcome;
  if (req.ws_id.empty() || req.writer_version < 0) return O::refused(std::nullopt, PackRefusal::Invalid);
  if (req.record && req.record->row.ws_id != req.ws_id) return O::refused(std::nullopt, PackRefusal::Invalid);
  if (req.record && req.record->expected_rev && *req.record->expected_rev < 0)
    return O::refused(std::nullopt, PackRefusal::InvalidRevision);
  {
    std::set<std::string_view> seen;
    for (const auto& it : req.items)
      if (!seen.insert(it.pack_id).second) return O::refused(it.pack_id, PackRefusal::DuplicateItem);
  }

  TxnFrame frame(FrameSpec::one(req.ws_id));
  auto tx = HALM_TRY(PacksTxn::begin(h, frame));

  for (const auto& it : req.items)
    if (auto why = item_check(it)) return undo(tx, O::refused(it.pack_id, *why));

  std::vector<WorkspaceRevision> records;
  if (req.record) {
    auto w = HALM_TRY(write_workspace_record(tx, *req.record));
    if (auto* why = std::get_if<PackRefusal>(&w)) return undo(tx, O::refused(std::nullopt, *why));
    if (auto* c = std::get_if<RecordConflict>(&w)) return undo(tx, O::conflict(std::nullopt, c->current));
    records.push_back({req.ws_id, std::get<RecordWritten>(w).revision});
  }

  std::vector<PackSnapshot> snapshots;
  for (auto& it : req.items) {
    PackCommitRequest one;
    one.ws_id = req.ws_id;
    one.pack_id = it.pack_id;
    one.mode = it.mode;
    one.content = std::move(it.content);
    one.meta_delta = std::move(it.meta_delta);
    one.writer_version = req.writer_version;
    one.next_seq = it.next_seq;
    one.lease = std::move(it.lease);
    auto oc = HALM_TRY(commit_in_tx(tx, one, std::nullopt));
    switch (oc.kind) {
      case PackCommitOutcome::Kind::Applied: snapshots.push_back(std::move(*oc.snapshot)); break;
      case PackCommitOutcome::Kind::Conflict:
        return undo(tx, O::conflict(it.pack_id, oc.rev, std::move(oc.snapshot)));
      case PackCommitOutcome::Kind::Refused:
        return undo(tx, O::refused(it.pack_id, oc.reason, std::move(oc.snapshot)));
      default: return undo(tx, O::refused(it.pack_id, PackRefusal::Invalid));
    }
  }
  HALM_TRY_VOID(tx.commit());
  return O::applied(std::move(snapshots), std::move(records));
}

}  // namespace halm::storage
