// The OAuth redirect endpoint: one-shot HTTP listeners on 127.0.0.1 that
// catch the authorization server's redirect, show the browser a short page
// and hand the parsed values back to the page.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/records.h"
#include "common/guarded.h"

namespace halm::accounts::oauth_loopback {

// ---- reading the request line (pure; never fails)

// The first token and the second token up to its first "?".
std::pair<std::string, std::string> method_and_path(std::string_view request_line);
// code, state, error and error_description of the request target's query.
OAuthCallbackResult parse_callback(std::string_view request_line);
// "+" is a blank, "%XX" a byte, any other "%" stays; invalid UTF-8 becomes U+FFFD.
std::string url_decode(std::string_view component);

// 127.0.0.0/8, ::1 or an IPv4-mapped 127.0.0.0/8 address.
bool is_loopback_peer(const sockaddr* addr, socklen_t len);

// The browser's pages (489 and 479 bytes).
extern const std::string_view kAuthorizedPage;
extern const std::string_view kFailurePage;

// ---- limits of the endpoint
inline constexpr std::size_t kMaxRequestLine = 8192;   // bytes, line feed included
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxHeaderBytes = 65536;
// A connection's time to send its whole request, counted from its accept:
// a byte now and then does not extend it.
inline constexpr std::chrono::seconds kRequestDeadline{10};
inline constexpr std::uint64_t kMinWaitSecs = 5;
inline constexpr std::uint64_t kMaxWaitSecs = 86400;
inline constexpr std::size_t kMaxConnections = 32;

// A listening socket, closed with its owner.
class Listener {
 public:
  explicit Listener(int fd = -1) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  ~Listener();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Port to listener. Each listener serves one wait: the wait takes it out.
class ListenerRegistry {
 public:
  // Binds 127.0.0.1 at `port` (0: any free port); answers the bound port.
  std::expected<std::uint16_t, std::string> bind(std::uint16_t port);
  // Waits for the redirect whose state is `expected_state`.
  std::expected<OAuthCallbackResult, std::string> await_code(std::uint16_t port, std::uint64_t timeout_secs,
                                                             const std::optional<std::string>& expected_state);
  // True when a listener was registered for the port (it is closed now).
  std::expected<bool, std::string> cancel(std::uint16_t port);
  // Shortens the time each connection has for its request (tests).
  void set_request_deadline(std::chrono::milliseconds d) { request_deadline_ = d; }

 private:
  Guarded<std::map<std::uint16_t, Listener>> listeners_;
  std::chrono::milliseconds request_deadline_ = kRequestDeadline;
};

ListenerRegistry& listeners();

}  // namespace halm::accounts::oauth_loopback
