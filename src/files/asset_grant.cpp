/*
 * Filters a list of folder texts down to existing canonical directories and publishes the result
 * to one process-wide callback. That callback sits in a mutex-guarded slot and is replaced whole
 * by the setter. Publishing checks the list first, so a refused list returns its error and the
 * listener isn't called.
 */
#include "files/asset_grant.h"

#include <algorithm>
#include <mutex>

namespace halm::files {
namespace {

struct ListenerSlot {
  std::mutex mu;
  GrantedRootsListener fn;
};
ListenerSlot& slot() {
  // Never deleted, so the slot outlives static destruction.
  static auto* s = new ListenerSlot();
  return *s;
}

}  // namespace

void set_granted_roots_listener(GrantedRootsListener f) {
  std::lock_guard lk(slot().mu);
  slot().fn = std::move(f);
}

std::expected<std::vector<fs::path>, std::string> granted_asset_roots(const std::vector<std::string>& roots,
                                                                      const FsEnv& env) {
  if (auto r = refuse_nul_roots(roots); !r) return std::unexpected(r.error());
  std::vector<fs::path> out;
  for (const auto& text : roots) {
    const fs::path p(text);
    // Only absolute names: a relative one would be judged against the core's
    // working folder, which the page knows nothing of.
    if (!p.is_absolute()) continue;
    std::error_code ec;
    if (!fs::is_directory(p, ec) || ec) continue;
    auto canon = fs::canonical(p, ec);
    if (ec || is_root_or_home(canon, env)) continue;
    if (std::find(out.begin(), out.end(), canon) == out.end()) out.push_back(std::move(canon));
  }
  return out;
}

std::expected<std::vector<fs::path>, std::string> set_granted_asset_roots(const std::vector<std::string>& roots,
                                                                          const FsEnv& env) {
  auto kept = granted_asset_roots(roots, env);
  if (!kept) return kept;
  GrantedRootsListener fn;
  {
    // Copied under the lock but called after it is released, so a listener may call
    // set_granted_roots_listener itself without deadlocking.
    std::lock_guard lk(slot().mu);
    fn = slot().fn;
  }
  if (fn) fn(*kept);
  return kept;
}

}  // namespace halm::files
