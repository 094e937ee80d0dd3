// The sealed packs connection and its door transaction.
//
// Once sealed, the protected tables (packs, pack_effects, workspaces,
// lineage_floor, pack_leases) change only inside a PacksTxn whose frame names
// the workspaces touched; anything else is vetoed at COMMIT and rolled back.
//
// How a door body uses this (inside storage::with_packs_handle):
//
//   return with_packs_handle([&](PacksHandle& h) -> StorageResult<Answer> {
//     TxnFrame frame(FrameSpec::one(ws_id));          // takes the workspace stripes
//     auto txn = HALM_TRY(PacksTxn::begin(h, frame));
//     auto n = HALM_TRY(txn.execute("UPDATE packs SET ... WHERE ws_id = ?1 ...", ws_id));
//     if (refuse) { HALM_TRY_VOID(txn.rollback()); return refused; }
//     HALM_TRY_VOID(txn.commit());
//     return applied;
//   });                                                 // stripes released with `frame`
//
// A PacksTxn dropped without commit or rollback (an early HALM_TRY return)
// rolls back. The frame must outlive the transaction (declare it first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "common/try.h"
#include "storage/error.h"
#include "storage/packs_hooks.h"

namespace halm::storage {

inline constexpr const char* kBuildProvenance = "active";

// Opens a store file with the settings every store gets; `durable` for packs.
StorageResult<sql::Db> open_connection(const std::filesystem::path& path, bool durable);

// The authorizer of an unsealed store connection: refuses ATTACH and DETACH.
void install_attach_guard(sql::Db& db);

struct PacksHandle {
  // Declared first so it outlives the connection: closing the connection may
  // still run the rollback hook.
  std::shared_ptr<PacksHookState> hooks;
  sql::Db conn;
};

// Passes a file without a meta table; refuses one whose route_provenance is
// missing ("dark") or not this build's (after the REFUSING log line).
StorageResult<void> check_profile_provenance(sql::Db& db);
// Hardens the connection and installs the seal's hooks over `hooks`.
StorageResult<void> seal_packs_connection(sql::Db& db, const std::shared_ptr<PacksHookState>& hooks);
// The packs bring-up: probe, open, migrate, stamp provenance, shape and trigger
// checks, seal.
StorageResult<PacksHandle> open_packs_store(const std::filesystem::path& path);
// Writes one non-bootstrap meta key through the meta-write window.
StorageResult<void> packs_meta_set(PacksHandle& h, std::string_view key, std::string_view value);

// ---- workspace lock stripes

inline constexpr std::size_t kStripeCount = 64;
std::size_t stripe_of(std::string_view ws_id);

struct FrameSpec {
  bool purge = false;
  std::vector<std::string> ws_ids;

  static FrameSpec one(std::string ws) { return {false, {std::move(ws)}}; }
  static FrameSpec two(std::string a, std::string b) { return {false, {std::move(a), std::move(b)}}; }
  static FrameSpec list(std::vector<std::string> ids, bool purge) { return {purge, std::move(ids)}; }
};

struct StripeGuard {
  std::size_t stripe;
  std::unique_lock<std::mutex> lock;
};
// Distinct stripes of the ids, locked in ascending order.
std::vector<StripeGuard> lock_workspace_stripes(const std::vector<std::string>& ws_ids);

// The frame a PacksTxn runs in; holds its workspaces' stripes until destroyed.
class TxnFrame {
 public:
  explicit TxnFrame(FrameSpec spec);
  TxnFrame(const TxnFrame&) = delete;
  TxnFrame& operator=(const TxnFrame&) = delete;

  const std::vector<std::string>& ws_ids() const { return ws_ids_; }
  bool purge() const { return purge_; }
  const std::vector<StripeGuard>& guards() const { return guards_; }
  // Whether the id is named by the frame and its stripe is held.
  bool covers(std::string_view ws_id) const;

 private:
  std::vector<std::string> ws_ids_;
  std::vector<StripeGuard> guards_;
  bool purge_ = false;
};

class PacksTxn {
 public:
  static StorageResult<PacksTxn> begin(PacksHandle& h, const TxnFrame& frame);

  PacksTxn(PacksTxn&& o) noexcept;
  PacksTxn& operator=(PacksTxn&&) = delete;
  ~PacksTxn();  // rolls back when neither committed nor rolled back

  StorageResult<void> commit();
  StorageResult<void> rollback();

  // Binds args in order (?1, ?2, ...) to the connection's cached statement and
  // runs it to completion; changed rows.
  template <class... A>
  StorageResult<std::int64_t> execute(std::string_view sql, const A&... args) {
    HALM_TRY_VOID(check_open());
    return h_->conn.execute_cached(sql, args...);
  }
  // The connection's cached statement for `sql` (compiled on first use).
  StorageResult<sql::Stmt> prepare(std::string_view sql);
  // Fails with the "used after commit/rollback" defect once consumed.
  StorageResult<void> check_open() const;

  std::uint64_t generation() const { return generation_; }
  const TxnFrame& frame() const { return *frame_; }
  sql::Db& conn() { return h_->conn; }
  PacksHookState& hooks() { return *h_->hooks; }

 private:
  PacksTxn(PacksHandle& h, const TxnFrame& f, std::uint64_t gen) : h_(&h), frame_(&f), generation_(gen), open_(true) {}
  void abandon();

  PacksHandle* h_ = nullptr;
  const TxnFrame* frame_ = nullptr;
  std::uint64_t generation_ = 0;
  bool open_ = false;
};

}  // namespace halm::storage
