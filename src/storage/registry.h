// The process-wide store registry and the only ways to reach a store.
//
//   with_conn(Domain::Photos, [&](sql::Db& db) -> StorageResult<T> {...})
//   with_packs([&](sql::Db& db) -> StorageResult<T> {...})          // reads only
//   with_packs_handle([&](PacksHandle& h) -> StorageResult<T> {...}) // doors, meta writes
//
// Work may also answer the wrapper's own sql::Result<T>; the borrow then
// answers StorageResult<T>, so a one-statement read needs no adapter.
// Each lends its connection under the store's lock for the length of the work;
// the locks are not re-entrant, so work must not borrow its own store again.
// Work that throws poisons the store's lock: later accesses fail until restart.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/sqlite.h"
#include "storage/domain.h"
#include "storage/error.h"
#include "storage/packs_seal.h"

namespace halm::storage {

// The result a borrow answers for work answering R.
template <class R>
struct BorrowResult {
  using type = R;
};
template <class T>
struct BorrowResult<sql::Result<T>> {
  using type = StorageResult<T>;
};
template <class F, class Conn>
using borrow_result_t = typename BorrowResult<std::invoke_result_t<F, Conn&>>::type;

// What start-up assembles before installing it.
struct Registry {
  std::vector<std::pair<Domain, sql::Db>> bare;
  std::optional<PacksHandle> packs;
};

class StorePool {
 public:
  StorePool() = default;
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // Installs `r` when nothing is installed yet; otherwise hands it back untouched.
  std::optional<Registry> install(Registry r);
  bool installed() const { return slots_.load(std::memory_order_acquire) != nullptr; }

  template <class F>
  auto with_conn(Domain d, F&& work) -> borrow_result_t<F, sql::Db> {
    using R = borrow_result_t<F, sql::Db>;
    Slots* s = slots_.load(std::memory_order_acquire);
    if (!s) return R(std::unexpected(StorageError::not_initialised()));
    if (d == Domain::Packs) return R(std::unexpected(StorageError::sealed(kSealedNoBareConnection)));
    auto& slot = s->bare[static_cast<std::size_t>(d)];
    if (!slot) return R(std::unexpected(StorageError::unknown_domain(std::string(domain_key(d)))));
    auto out = slot->with([&](sql::Db& db) -> R { return work(db); });
    if (!out) return R(std::unexpected(StorageError::internal("connection mutex poisoned")));
    return std::move(*out);
  }

  template <class F>
  auto with_packs(F&& work) -> borrow_result_t<F, sql::Db> {
    using R = borrow_result_t<F, sql::Db>;
    Slots* s = slots_.load(std::memory_order_acquire);
    if (!s) return R(std::unexpected(StorageError::not_initialised()));
    if (!s->packs) return R(std::unexpected(StorageError::unknown_domain("packs")));
    auto out = s->packs->with([&](PacksHandle& h) -> R {
      ReadScope scope(*h.hooks);  // closes on every path, throws included
      return work(h.conn);
    });
    if (!out) return R(std::unexpected(StorageError::internal("packs connection mutex poisoned")));
    return std::move(*out);
  }

  template <class F>
  auto with_packs_handle(F&& work) -> borrow_result_t<F, PacksHandle> {
    using R = borrow_result_t<F, PacksHandle>;
    Slots* s = slots_.load(std::memory_order_acquire);
    if (!s) return R(std::unexpected(StorageError::not_initialised()));
    if (!s->packs) return R(std::unexpected(StorageError::unknown_domain("packs")));
    auto out = s->packs->with([&](PacksHandle& h) -> R { return work(h); });
    if (!out) return R(std::unexpected(StorageError::internal("packs connection mutex poisoned")));
    return std::move(*out);
  }

  // The hook state of the installed packs connection (tests and diagnostics).
  std::shared_ptr<PacksHookState> packs_hooks() const;

 private:
  struct Slots {
    std::array<std::unique_ptr<Guarded<sql::Db>>, 6> bare;
    std::unique_ptr<Guarded<PacksHandle>> packs;
    std::shared_ptr<PacksHookState> hooks;
  };
  std::atomic<Slots*> slots_{nullptr};  // set once; never freed while the process runs
};

// The process-wide registry that init_storage fills.
StorePool& pool();

StorageResult<void> pool_install(Registry r);

template <class F>
auto with_conn(Domain d, F&& work) {
  return pool().with_conn(d, std::forward<F>(work));
}
template <class F>
auto with_packs(F&& work) {
  return pool().with_packs(std::forward<F>(work));
}
template <class F>
auto with_packs_handle(F&& work) {
  return pool().with_packs_handle(std::forward<F>(work));
}

}  // namespace halm::storage
