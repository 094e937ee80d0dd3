// Inside the packs store: the per-pack write and the reads and writes every
// door body shares inside its open PacksTxn. Only the store's own files (and
// its tests) include this; everyone else goes through pack_doors.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/error.h"
#include "storage/pack_doors.h"
#include "storage/pack_records.h"
#include "storage/packs_seal.h"

namespace halm::storage {

inline constexpr std::int64_t kI64Max = INT64_MAX;

// A pack's stored state as the doors read it.
struct PackState {
  std::int64_t revision = 0;
  std::int64_t deleted = 0;
  std::string content;
  std::int64_t save_seq = 0;
  std::optional<std::string> last_effect_id;
  std::string title;
  std::string canvas_type;
  std::int64_t updated_at = 0;
  std::int64_t schema_version = 0;
  std::int64_t min_reader_version = 0;
  bool is_deleted() const { return deleted != 0; }
};

struct EffectStamp {
  std::string owner_run_id;
  std::string op_id;
  std::string effect_id;
  std::int64_t plan_version = 0;
};
// The stamp of a request's effect identity ("v" + plan version hashed in).
EffectStamp make_effect_stamp(const PackCommitEffectWire& e);

// ---- primitives (run on an open transaction)

StorageResult<std::optional<PackState>> read_pack_state(PacksTxn& tx, std::string_view ws_id, std::string_view pack_id);
StorageResult<std::optional<PackLeaseRow>> read_lease_row(PacksTxn& tx, std::string_view pack_id);
StorageResult<std::optional<std::int64_t>> read_workspace_revision(PacksTxn& tx, std::string_view ws_id);
// Whether the workspace has its record (cheaper than its revision when only that matters).
StorageResult<bool> workspace_exists(PacksTxn& tx, std::string_view ws_id);
// The next revision above `base` and the key's lineage floor, or the refusal.
StorageResult<std::variant<std::int64_t, PackRefusal>> allocate_revision(PacksTxn& tx, std::string_view ws_id,
                                                                         std::string_view pack_id, std::int64_t base);
StorageResult<std::int64_t> raise_workspace_floor(PacksTxn& tx, std::string_view ws_id, std::int64_t floor);
// (largest live revision, largest live save_seq), 0 each without live rows.
StorageResult<std::pair<std::int64_t, std::int64_t>> live_max_probe(PacksTxn& tx, std::string_view ws_id);
// Raises the floors of the orphan keys, then deletes their ledger rows;
// answers the number of ledger rows deleted.
StorageResult<std::int64_t> purge_orphan_ledger(PacksTxn& tx);

struct RecordWritten {
  std::int64_t revision;
};
struct RecordConflict {
  std::int64_t current;
};
using RecordWriteOutcome = std::variant<RecordWritten, RecordConflict, PackRefusal>;
StorageResult<RecordWriteOutcome> write_workspace_record(PacksTxn& tx, const PackEnvelopeRecord& rec);

// The record write of a door (envelope, move): on success the record's new
// revision is appended to `records` and none is answered; otherwise the door's
// refused or conflict answer for it (no pack id, no snapshot).
StorageResult<std::optional<PackEnvelopeOutcome>> write_door_record(PacksTxn& tx, const PackEnvelopeRecord& rec,
                                                                    std::vector<WorkspaceRevision>& records);

PackSnapshot pack_snapshot(std::string_view ws_id, std::string_view pack_id, PackState st);

// 0x00 for none; 0x01, the u32 big-endian byte length and the bytes otherwise.
void append_optional_bytes(std::string& buf, const std::optional<std::string>& v);
// The payload fingerprint of a commit: tells a retry of one effect from a
// different payload under the same effect id.
std::string mutation_hash(const PackCommitRequest& req);

// What a mode asks of the request itself: a revision not below 0 where the
// mode carries one, and a content exactly where the mode writes a body.
std::optional<PackRefusal> mode_content_check(const CommitMode& mode, const std::optional<std::string>& content);

// A door's decided answer other than applied: its transaction is rolled back
// first, and a failing rollback replaces the answer.
template <class Outcome>
StorageResult<Outcome> rolled_back(PacksTxn& tx, Outcome o) {
  HALM_TRY_VOID(tx.rollback());
  return o;
}

// ---- the per-pack write

// Everything a commit does inside its open transaction; neither commits nor
// rolls back. The caller has already checked the request's own values.
StorageResult<PackCommitOutcome> commit_in_tx(PacksTxn& tx, const PackCommitRequest& req,
                                              const std::optional<EffectStamp>& stamp);

}  // namespace halm::storage
