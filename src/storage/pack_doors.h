// The doors of the packs store: the per-pack commit, the workspace-level
// bodies and the leases. Each runs on the handle lent by with_packs_handle and
// opens its own PacksTxn.
#pragma once

#include <string_view>
#include <vector>

#include "storage/error.h"
#include "storage/pack_records.h"
#include "storage/packs_seal.h"

namespace halm::storage {

// One pack written on its own: frame, begin, the request's checks, the write,
// then commit (applied) or rollback (any other answer).
StorageResult<PackCommitOutcome> pack_commit(PacksHandle& h, const PackCommitRequest& req);

// A workspace record and any number of pack writes, all or nothing.
StorageResult<PackEnvelopeOutcome> envelope_in_tx(PacksHandle& h, PackEnvelopeRequest req);
// Re-keys one pack (workspace and/or pack id), optionally with a new body and
// the records of the two workspaces.
StorageResult<PackEnvelopeOutcome> move_in_tx(PacksHandle& h, PackMoveEnvelopeRequest req);
// Tombstones every live pack of a workspace and removes its record.
StorageResult<PackEnvelopeOutcome> delete_workspace_in_tx(PacksHandle& h, const PackDeleteWorkspaceRequest& req);

StorageResult<PackLeaseAcquireOutcome> lease_acquire(PacksHandle& h, const PackLeaseAcquireRequest& req);
StorageResult<PackLeaseRenewOutcome> lease_renew(PacksHandle& h, const PackLeaseRenewRequest& req);
StorageResult<PackLeaseReleaseOutcome> lease_release(PacksHandle& h, const PackLeaseReleaseRequest& req);

// The ledger rows of one effect slot, by plan version then effect id (a read).
StorageResult<std::vector<PackEffectRow>> pack_effect_lookup(sql::Db& db, std::string_view ws_id,
                                                             std::string_view pack_id, std::string_view owner_run_id,
                                                             std::string_view op_id);

}  // namespace halm::storage
