// A value behind a mutex that marks itself poisoned when work on it throws,
// so later users see the failure instead of half-updated state.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace halm {

struct Poisoned {
  std::string what;  // message of the exception that poisoned the lock
};

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... a) : value_(std::forward<A>(a)...) {}

  // Runs fn(T&) under the lock. If fn throws, the lock is poisoned and the
  // exception propagates; every later call answers Poisoned without running fn.
  template <class F>
  auto with(F&& fn) -> std::expected<decltype(fn(std::declval<T&>())), Poisoned> {
    std::lock_guard lk(mu_);
    if (poisoned_) return std::unexpected(Poisoned{poison_what_});
    try {
      if constexpr (std::is_void_v<decltype(fn(value_))>) {
        fn(value_);
        return {};
      } else {
        return fn(value_);
      }
    } catch (const std::exception& e) {
      poisoned_ = true;
      poison_what_ = e.what();
      throw;
    } catch (...) {
      poisoned_ = true;
      poison_what_ = "unknown panic";
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  T value_;
  bool poisoned_ = false;
  std::string poison_what_;
};

}  // namespace halm
