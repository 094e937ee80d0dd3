// The user's network posture and the registry that lets one call cancel another's stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halm::network {

// The page chooses the posture; until it does there is none (each reader decides
// what that means for it). Never persisted.
enum class NetworkMode : std::uint8_t { Online = 0, LlmLocal = 1, Offline = 2 };

// "llm-local" and "offline", exactly; everything else is Online.
NetworkMode parse_network_mode(std::string_view mode);
// Body of `set_network_mode`.
void set_network_mode(std::string_view mode);
// Read once per operation, before any connection is opened.
std::optional<NetworkMode> network_mode();
// Back to "not set yet", as at process start.
void reset_network_mode_for_tests();

// A one-permit wake-up: fire() wakes a waiter or, with none waiting, leaves a
// permit that the next wait takes at once. Firing while a permit is stored adds nothing.
class CancelToken {
 public:
  void fire();
  // Blocks until fired; takes the permit.
  void wait();
  // True when fired within `d` (the permit is taken); false on time-out.
  bool wait_for(std::chrono::nanoseconds d);
  // Takes a stored permit without waiting.
  bool try_take();
  // Also called on every fire (from the firing thread), for a waiter that
  // blocks elsewhere than in wait(); an empty function removes it. Once this
  // returns, the previous waker is no longer called.
  void set_waker(std::function<void()> waker);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::function<void()> waker_;
};

// What registration hands the streaming command; dropping it unregisters.
class StreamGuard {
 public:
  StreamGuard(std::string id, std::shared_ptr<CancelToken> token) : id_(std::move(id)), token_(std::move(token)) {}
  StreamGuard(StreamGuard&& o) noexcept : id_(std::move(o.id_)), token_(std::move(o.token_)) {}
  StreamGuard& operator=(StreamGuard&&) = delete;
  StreamGuard(const StreamGuard&) = delete;
  ~StreamGuard();
  const std::string& id() const { return id_; }
  CancelToken& token() const { return *token_; }
  const std::shared_ptr<CancelToken>& token_ptr() const { return token_; }

 private:
  std::string id_;
  std::shared_ptr<CancelToken> token_;
};

// No id: nothing registered, no guard. With an id: a fresh token under it,
// replacing any token stored there before.
std::optional<StreamGuard> stream_cancel_register(std::optional<std::string> stream_id);
// Fires the token under the id; false when none is registered. The entry stays.
bool stream_cancel(std::string_view stream_id);
// Removes the guard's entry only when it still holds the guard's own token.
void stream_cancel_unregister(const StreamGuard& guard);

}  // namespace halm::network
