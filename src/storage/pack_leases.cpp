/*
 * Grants one run at a time a lease on a pack, stored in a pack_leases row and guarded by a fencing
 * token that rises by one with each takeover. Acquire first looks up which workspace the row sits
 * in, so that its transaction frame can cover that workspace as well as the requested one, and
 * then inserts the row or takes it over. Renew and release share one guarded update that matches
 * run and token, and they report the current holder when nothing matched. A release vacates the
 * row instead of deleting it, so the token sequence goes on.
 */
#include "storage/packs_internal.h"
#include "storage/pack_doors.h"

namespace halm::storage {

namespace {

// The key the lease statements match on: pack p1 becomes pack:p1. It holds no workspace, so a pack
// id has the same target wherever the pack lives.
std::string target_of(std::string_view pack_id) { return "pack:" + std::string(pack_id); }

// now + ttl without passing the i64 range; none when it would.
std::optional<std::int64_t> expiry_of(std::int64_t now_ms, std::int64_t ttl_ms) {
  // A ttl of at least 1 keeps the subtraction in the next check from overflowing. With now 1000
  // and ttl 500 the answer is 1500.
  if (ttl_ms < 1 || now_ms < 0) return std::nullopt;
  if (now_ms > kI64Max - ttl_ms) return std::nullopt;
  return now_ms + ttl_ms;
}

PackLeaseAcquireOutcome acquire_refused(PackRefusal why) {
  PackLeaseAcquireOutcome o;
  o.kind = PackLeaseAcquireOutcome::Kind::Refused;
  o.reason = why;
  return o;
}

PackLeaseAcquireOutcome held(std::int64_t token, std::int64_t expires) {
  PackLeaseAcquireOutcome o;
  o.kind = PackLeaseAcquireOutcome::Kind::Held;
  o.fencing_token = token;
  o.expires_at_ms = expires;
  return o;
}

// The holder a failed renew or release reports: a held row, else none.
std::optional<PackLeaseRow> holder_of(std::optional<PackLeaseRow> row) {
  if (row && row->run_id) return row;
  return std::nullopt;
}

}  // namespace

StorageResult<PackLeaseAcquireOutcome> lease_acquire(PacksHandle& h, const PackLeaseAcquireRequest& req) {
  if (req.ws_id.empty() || req.pack_id.empty() || req.run_id.empty() || req.instance_id.empty())
    return acquire_refused(PackRefusal::Invalid);
  auto expires = expiry_of(req.now_ms, req.ttl_ms);
  if (!expires) return acquire_refused(PackRefusal::Invalid);
  const std::string target = target_of(req.pack_id);

  // Two tries at most. The second runs only when the row proved to sit in a workspace the frame
  // does not name; after that the answer is LeaseRowMoved with nothing written.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::string> row_ws;
    {
      // This scope closes before the transaction begins, so the workspace found here is a hint
      // that has to be checked again inside it.
      ReadScope scope(*h.hooks);
      row_ws = HALM_TRY(h.conn.query_text("SELECT ws_id FROM pack_leases WHERE target_id = ?1", target));
    }
    FrameSpec spec = (row_ws && *row_ws != req.ws_id) ? FrameSpec::two(*row_ws, req.ws_id) : FrameSpec::one(req.ws_id);
    TxnFrame frame(std::move(spec));
    auto tx = HALM_TRY(PacksTxn::begin(h, frame));

    // The query does not filter on deleted, so even a tombstone of this id in another workspace
    // refuses the lease.
    auto elsewhere = HALM_TRY(tx.conn().query_i64(
        "SELECT COUNT(*) FROM packs WHERE pack_id = ?1 AND ws_id <> ?2", req.pack_id, req.ws_id));
    if (elsewhere.value_or(0) > 0) return rolled_back(tx, acquire_refused(PackRefusal::LeaseWorkspaceMismatch));

    auto row = HALM_TRY(read_lease_row(tx, req.pack_id));
    // A first lease starts at token 1; later grants count up from the stored value.
    if (!row) {
      HALM_TRY(tx.execute(
          "INSERT INTO pack_leases (ws_id, pack_id, target_id, run_id, instance_id, fencing_token, acquired_at_ms, "
          "expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
          req.ws_id, req.pack_id, target, req.run_id, req.instance_id, req.now_ms, *expires));
      HALM_TRY_VOID(tx.commit());
      return held(1, *expires);
    }
    bool in_frame = false;
    for (const auto& w : frame.ws_ids()) in_frame = in_frame || w == row->ws_id;
    if (!in_frame) {
      // Another writer moved the row between the pre-read and the begin.
      HALM_TRY_VOID(tx.rollback());
      continue;
    }
    // Another run blocks only while its lease is unexpired, and the limit is inclusive: with
    // expires_at_ms 1500 a request at 1500 is turned away and one at 1501 takes over. The same run
    // may acquire again and gets a new token.
    if (row->run_id && *row->run_id != req.run_id && row->expires_at_ms >= req.now_ms) {
      PackLeaseAcquireOutcome o;
      o.kind = PackLeaseAcquireOutcome::Kind::HeldByOther;
      o.holder = std::move(*row);
      return rolled_back(tx, std::move(o));
    }
    // One more step would overflow the token, so the row can no longer be granted.
    if (row->fencing_token == kI64Max) return rolled_back(tx, acquire_refused(PackRefusal::Invalid));
    HALM_TRY(tx.execute(
        "UPDATE pack_leases SET ws_id = ?1, run_id = ?2, instance_id = ?3, fencing_token = fencing_token + 1, "
        "acquired_at_ms = ?4, expires_at_ms = ?5 WHERE target_id = ?6 AND fencing_token = ?7",
        req.ws_id, req.run_id, req.instance_id, req.now_ms, *expires, target, row->fencing_token));
    HALM_TRY_VOID(tx.commit());
    return held(row->fencing_token + 1, *expires);
  }
  return acquire_refused(PackRefusal::LeaseRowMoved);
}

namespace {

// Renew and release: one guarded update of the caller's own lease row in a
// frame of the request's workspace. Answers the changed row count; when nothing
// changed the row as it stands (its holder) is read before the rollback.
struct OwnRowUpdate {
  bool changed = false;
  std::optional<PackLeaseRow> holder;
};

template <class... A>
StorageResult<OwnRowUpdate> update_own_row(PacksHandle& h, std::string_view ws_id, std::string_view pack_id,
                                           std::string_view sql_text, const A&... args) {
  TxnFrame frame(FrameSpec::one(std::string(ws_id)));
  auto tx = HALM_TRY(PacksTxn::begin(h, frame));
  auto changed = HALM_TRY(tx.execute(sql_text, args...));
  OwnRowUpdate out;
  if (changed > 0) {
    HALM_TRY_VOID(tx.commit());
    out.changed = true;
    return out;
  }
  // Read in the transaction of the failed update, so the holder reported is the one the update
  // missed on.
  out.holder = holder_of(HALM_TRY(read_lease_row(tx, pack_id)));
  HALM_TRY_VOID(tx.rollback());
  return out;
}

}  // namespace

StorageResult<PackLeaseRenewOutcome> lease_renew(PacksHandle& h, const PackLeaseRenewRequest& req) {
  using K = PackLeaseRenewOutcome::Kind;
  PackLeaseRenewOutcome o;
  auto expires = expiry_of(req.now_ms, req.ttl_ms);
  if (req.ws_id.empty() || req.pack_id.empty() || req.run_id.empty() || req.fencing_token < 0 || !expires) {
    o.kind = K::Refused;
    o.reason = PackRefusal::Invalid;
    return o;
  }
  auto u = HALM_TRY(update_own_row(
      h, req.ws_id, req.pack_id,
      "UPDATE pack_leases SET expires_at_ms = ?1 WHERE target_id = ?2 AND run_id = ?3 AND fencing_token = ?4",
      *expires, target_of(req.pack_id), req.run_id, req.fencing_token));
  // Lost covers an absent row, a vacated one, another run and an older token alike. The update
  // does not look at the expiry, so a lease past its time can still be renewed until somebody
  // takes it over.
  o.kind = u.changed ? K::Ok : K::Lost;
  if (u.changed) o.expires_at_ms = *expires;
  o.holder = std::move(u.holder);
  return o;
}

StorageResult<PackLeaseReleaseOutcome> lease_release(PacksHandle& h, const PackLeaseReleaseRequest& req) {
  using K = PackLeaseReleaseOutcome::Kind;
  PackLeaseReleaseOutcome o;
  if (req.ws_id.empty() || req.pack_id.empty() || req.run_id.empty() || req.fencing_token < 0) {
    o.kind = K::Refused;
    o.reason = PackRefusal::Invalid;
    return o;
  }
  // The token stays in the row: released at 5, the next acquire gets 6. Releasing twice answers
  // NotHolder, because a NULL run_id equals no run.
  auto u = HALM_TRY(update_own_row(h, req.ws_id, req.pack_id,
                                   "UPDATE pack_leases SET run_id = NULL, instance_id = NULL, expires_at_ms = 0 WHERE "
                                   "target_id = ?1 AND run_id = ?2 AND fencing_token = ?3",
                                   target_of(req.pack_id), req.run_id, req.fencing_token));
  o.kind = u.changed ? K::Released : K::NotHolder;
  o.holder = std::move(u.holder);
  return o;
}

}  // namespace halm::storage
