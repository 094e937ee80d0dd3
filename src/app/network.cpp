/*
 * Holds two pieces of process-wide state: the network mode in one atomic, and a locked map from
 * stream id to cancel token. A streaming command registers an id and keeps the guard; another
 * thread fires the token by id, and the guard's destructor removes the entry.
 */
#include "app/network.h"

#include <atomic>
#include <map>
#include <utility>

namespace halm::network {
namespace {

constexpr std::uint8_t kUnset = 255;
std::atomic<std::uint8_t> g_mode{kUnset};

struct Registry {
  std::mutex m;
  std::map<std::string, std::shared_ptr<CancelToken>, std::less<>> tokens;
};
Registry& registry() {
  static auto* r = new Registry;  // outlives every detached streaming task
  return *r;
}

}  // namespace

NetworkMode parse_network_mode(std::string_view mode) {
  if (mode == "llm-local") return NetworkMode::LlmLocal;
  if (mode == "offline") return NetworkMode::Offline;
  return NetworkMode::Online;
}

void set_network_mode(std::string_view mode) {
  g_mode.store(static_cast<std::uint8_t>(parse_network_mode(mode)), std::memory_order_relaxed);
}

std::optional<NetworkMode> network_mode() {
  auto v = g_mode.load(std::memory_order_relaxed);
  // Catches kUnset (255), which is no NetworkMode value.
  if (v > static_cast<std::uint8_t>(NetworkMode::Offline)) return std::nullopt;
  return static_cast<NetworkMode>(v);
}

void reset_network_mode_for_tests() { g_mode.store(kUnset); }

void CancelToken::fire() {
  {
    std::lock_guard g(m_);
    // The waker runs with m_ held, which is why set_waker() cannot return in the middle of a call.
    // A waker must not call back into this token, or it deadlocks.
    permit_ = true;
    if (waker_) waker_();
  }
  cv_.notify_one();
}

void CancelToken::set_waker(std::function<void()> waker) {
  std::lock_guard g(m_);
  waker_ = std::move(waker);
}

void CancelToken::wait() {
  std::unique_lock g(m_);
  // The predicate absorbs spurious wake-ups and returns at once when fire() came before the wait.
  cv_.wait(g, [&] { return permit_; });
  permit_ = false;
}

bool CancelToken::wait_for(std::chrono::nanoseconds d) {
  std::unique_lock g(m_);
  if (!cv_.wait_for(g, d, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool CancelToken::try_take() {
  std::lock_guard g(m_);
  return std::exchange(permit_, false);
}

StreamGuard::~StreamGuard() {
  // A moved-from guard has a null token, so only the guard that now owns the entry unregisters it.
  if (token_) stream_cancel_unregister(*this);
}

std::optional<StreamGuard> stream_cancel_register(std::optional<std::string> stream_id) {
  if (!stream_id) return std::nullopt;
  auto token = std::make_shared<CancelToken>();
  auto& r = registry();
  {
    std::lock_guard g(r.m);
    r.tokens.insert_or_assign(*stream_id, token);
  }
  return StreamGuard(std::move(*stream_id), std::move(token));
}

bool stream_cancel(std::string_view stream_id) {
  auto& r = registry();
  std::lock_guard g(r.m);
  auto it = r.tokens.find(stream_id);
  if (it == r.tokens.end()) return false;
  // Fired under the registry lock, so a waker must not register, cancel or unregister a stream
  // either.
  it->second->fire();
  return true;
}

void stream_cancel_unregister(const StreamGuard& guard) {
  auto& r = registry();
  std::lock_guard g(r.m);
  auto it = r.tokens.find(guard.id());
  // If an id was registered again, the older guard's end must not remove the newer stream's token.
  if (it != r.tokens.end() && it->second == guard.token_ptr()) r.tokens.erase(it);
}

}  // namespace halm::network
