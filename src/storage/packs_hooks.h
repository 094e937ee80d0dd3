// The shared state of the packs connection's seal: what the authorizer and the
// pre-update, commit and rollback hooks consult, and what PacksTxn records in
// it. Every field is read and written under `mu` only; that lock is taken after
// the packs connection lock and never while SQL runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halm::storage {

// The protected tables, in the order their column counts are kept.
inline constexpr std::array<const char*, 5> kProtectedTables = {"packs", "pack_effects", "workspaces",
                                                                "lineage_floor", "pack_leases"};

struct Authority {
  std::vector<std::string> ws_ids;
  std::uint64_t generation = 0;
  bool purge = false;
};

// The first violation seen inside a transaction; the commit hook vetoes on it.
struct SealError {
  enum class Case { Unauthorized, Extraction, SchemaShape, UnknownCase, Panic };
  Case kind = Case::Panic;
  std::string table;                  // Unauthorized, SchemaShape, UnknownCase
  std::string op;                     // Unauthorized: insert/update/delete/shadow
  std::optional<std::string> old_ws;  // Unauthorized
  std::optional<std::string> new_ws;  // Unauthorized
  std::string message;                // Extraction; Panic: the hook name
  std::uint32_t expected = 0, got = 0;  // SchemaShape

  std::string render() const;  // as in the veto log line
};

struct PacksHookFields {
  std::optional<std::uint64_t> committing;
  std::optional<Authority> authority;
  std::optional<SealError> recorded;
  std::uint64_t authority_counter = 0;
  std::uint32_t read_depth = 0;
  std::array<std::uint32_t, 5> column_counts{};
  bool touched = false;
  bool meta_window = false;
  bool dead = false;

  void clear_txn_record() {
    authority.reset();
    recorded.reset();
    touched = false;
    committing.reset();
  }
};

// Faults from outside the seal, consulted by its hooks: production installs
// none; a test installs one to make a hook fail from inside, so the hook's own
// failure path (a dead connection) can be exercised.
class SealFaults {
 public:
  virtual ~SealFaults() = default;
  // Called inside the commit hook under `mu`; a throw is a failure of the hook.
  virtual void on_commit_hook() = 0;
};

struct PacksHookState {
  std::mutex mu;
  PacksHookFields f;
  std::shared_ptr<SealFaults> faults;  // under `mu`
};

// Commits the seal let through, process-wide.
std::atomic<std::uint64_t>& packs_commit_counter();
// Commits on the packs connection between its opening and its seal.
std::atomic<std::uint64_t>& bootstrap_commit_counter();

// Clears the transaction record when it still belongs to `generation`.
void clear_txn_frame(PacksHookState& st, std::uint64_t generation);

// A read scope: while open, the authorizer admits reading statements only.
class ReadScope {
 public:
  explicit ReadScope(PacksHookState& st);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  PacksHookState& st_;
};

// The rule of which workspaces and kinds of change a frame admits.
bool authorize_change(const std::optional<Authority>& authority, const std::string& table, const std::string& op,
                      const std::optional<std::string>& old_ws, const std::optional<std::string>& new_ws);

}  // namespace halm::storage
