/*
 * Keeps the record of a packs transaction and decides which row changes that record admits.
 * clear_txn_frame and ReadScope take `mu` themselves, while authorize_change takes no lock and
 * judges only its arguments, so the pre-update hook can call it with `mu` held. The two counters
 * are process-wide atomics that stand outside the lock.
 */
#include "storage/packs_hooks.h"

#include <fmt/format.h>

#include "common/text.h"

namespace halm::storage {

std::atomic<std::uint64_t>& packs_commit_counter() {
  static std::atomic<std::uint64_t> c{0};
  return c;
}

std::atomic<std::uint64_t>& bootstrap_commit_counter() {
  static std::atomic<std::uint64_t> c{0};
  return c;
}

namespace {
std::string opt_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + text::debug_quote(*v) + ")" : "None";
}
}  // namespace

std::string SealError::render() const {
  switch (kind) {
    case Case::Unauthorized:
      return fmt::format("Unauthorized {{ table: {}, op: {}, old_ws: {}, new_ws: {} }}", text::debug_quote(table),
                         text::debug_quote(op), opt_debug(old_ws), opt_debug(new_ws));
    case Case::Extraction: return "Extraction(" + text::debug_quote(message) + ")";
    case Case::SchemaShape:
      return fmt::format("SchemaShape {{ table: {}, expected: {}, got: {} }}", text::debug_quote(table), expected, got);
    case Case::UnknownCase: return "UnknownCase(" + text::debug_quote(table) + ")";
    case Case::Panic: return "Panic(" + text::debug_quote(message) + ")";
  }
  return "?";
}

void clear_txn_frame(PacksHookState& st, std::uint64_t generation) {
  std::lock_guard lk(st.mu);
  // Either mark is enough. A record stamped by a later transaction is left alone: clearing
  // generation 4 while the authority holds 5 does nothing.
  bool mine = (st.f.authority && st.f.authority->generation == generation) ||
              (st.f.committing && *st.f.committing == generation);
  if (mine) st.f.clear_txn_record();
}

ReadScope::ReadScope(PacksHookState& st) : st_(st) {
  std::lock_guard lk(st_.mu);
  // A depth and not a flag, so nested scopes keep the limit until the outermost one closes.
  ++st_.f.read_depth;
}

ReadScope::~ReadScope() {
  std::lock_guard lk(st_.mu);
  if (st_.f.read_depth > 0) --st_.f.read_depth;
}

bool authorize_change(const std::optional<Authority>& authority, const std::string& table, const std::string& op,
                      const std::optional<std::string>& old_ws, const std::optional<std::string>& new_ws) {
  if (!authority) return false;
  auto in_frame = [&](const std::optional<std::string>& ws) {
    if (!ws) return true;
    for (const auto& id : authority->ws_ids)
      if (id == *ws) return true;
    return false;
  };
  // An insert has no old workspace and a delete no new one; an absent side passes. An update that
  // moves a row needs both workspaces in the frame.
  if (!in_frame(old_ws) || !in_frame(new_ws)) return false;
  const bool ins = op == "insert", upd = op == "update", del = op == "delete";
  if (!authority->purge) {
    if (table == "packs" || table == "pack_effects" || table == "lineage_floor" || table == "pack_leases")
      return ins || upd;
    if (table == "workspaces") return ins || upd || del;
    return false;
  }
  // A purge frame turns the rule round: it may delete packs and ledger rows and write floors, but
  // may not change workspaces or leases.
  if (table == "packs" || table == "pack_effects") return del;
  if (table == "lineage_floor") return ins || upd;
  return false;
}

}  // namespace halm::storage
