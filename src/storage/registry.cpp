/*
 * Publishes the set of open store connections once for the whole process. install builds a private
 * set of locked slots and swaps its pointer in atomically, so readers see either nothing or a
 * complete set. A caller that comes second gets its connections back, and pool_install closes them
 * and reports an error.
 */
#include "storage/registry.h"

namespace halm::storage {

std::optional<Registry> StorePool::install(Registry r) {
  if (installed()) return r;
  auto slots = std::make_unique<Slots>();
  for (auto& [d, db] : r.bare) {
    // The packs store is reachable only through its sealed handle, so a bare connection to it gets
    // no slot.
    if (d == Domain::Packs) continue;
    slots->bare[static_cast<std::size_t>(d)] = std::make_unique<Guarded<sql::Db>>(std::move(db));
  }
  if (r.packs) {
    // Copied before the handle is moved out on the next line, which would leave this pointer
    // empty.
    slots->hooks = r.packs->hooks;
    slots->packs = std::make_unique<Guarded<PacksHandle>>(std::move(*r.packs));
  }
  Slots* expected = nullptr;
  Slots* raw = slots.get();
  if (!slots_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    // Lost the race: hand the connections back to the caller, who closes them.
    Registry back;
    for (std::size_t i = 0; i < slots->bare.size(); ++i) {
      if (slots->bare[i]) {
        sql::Db db;
        (void)slots->bare[i]->with([&](sql::Db& d) { db = std::move(d); });
        back.bare.emplace_back(static_cast<Domain>(i), std::move(db));
      }
    }
    if (slots->packs) {
      PacksHandle h;
      (void)slots->packs->with([&](PacksHandle& p) { h = std::move(p); });
      back.packs = std::move(h);
    }
    return back;
  }
  // The atomic pointer owns the slots now; without the release they would be freed while in use.
  slots.release();
  return std::nullopt;
}

std::shared_ptr<PacksHookState> StorePool::packs_hooks() const {
  Slots* s = slots_.load(std::memory_order_acquire);
  return s ? s->hooks : nullptr;
}

StorePool& pool() {
  static StorePool* p = new StorePool();  // never destroyed: workers may outlive main
  return *p;
}

StorageResult<void> pool_install(Registry r) {
  if (auto back = pool().install(std::move(r))) {
    back.reset();  // closes every connection of the refused registry
    return std::unexpected(StorageError::internal("POOL.set raced — should be unreachable"));
  }
  return {};
}

}  // namespace halm::storage
