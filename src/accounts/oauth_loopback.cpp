#include "accounts/oauth_loopback.h"

#include "app/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <vector>

#include <fmt/format.h>

#include "common/os_io.h"
#include "common/text.h"

namespace halm::accounts::oauth_loopback {

// ---- reading the request line

namespace {

// Tokens split at runs of Unicode white space (the line's CR LF included).
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    const char32_t c = text::decode_char(line, i);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

OAuthCallbackResult parse_failure(std::string error, std::string description) {
  return {std::nullopt, std::nullopt, std::move(error), std::move(description)};
}

}  // namespace

std::pair<std::string, std::string> method_and_path(std::string_view request_line) {
  auto t = tokens(request_line);
  std::string method = t.size() > 0 ? std::string(t[0]) : "";
  std::string_view target = t.size() > 1 ? t[1] : std::string_view();
  return {std::move(method), std::string(target.substr(0, target.find('?')))};
}

OAuthCallbackResult parse_callback(std::string_view request_line) {
  auto t = tokens(request_line);
  if (t.size() < 2) return parse_failure("malformed_request", "malformed callback request");
  const std::string_view target = t[1];
  const auto q = target.find('?');
  if (q == std::string_view::npos)
    return parse_failure("missing_query",
                         "callback URL had no ?code=... \u2014 OAuth server may not have completed the flow");
  std::map<std::string, std::string> pairs;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string key = url_decode(piece.substr(0, eq));
    pairs[key] = eq == std::string_view::npos ? std::string() : url_decode(piece.substr(eq + 1));
  }
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = pairs.find(k);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
  return {get("code"), get("state"), get("error"), get("error_description")};
}

std::string url_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 &&
               text::hex_digit_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return text::lossy_utf8(bytes);
}

bool is_loopback_peer(const sockaddr* addr, socklen_t len) {
  if (!addr) return false;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

#define HALM_OAUTH_PAGE(title, colour, heading, text)                                                               \
  "<!doctype html><html><head><meta charset=utf-8><title>" title                                                    \
  "</title><style>body{font-family:-apple-system,system-ui,sans-serif;background:#0e0f14;color:#e8e9ed;"            \
  "display:flex;align-items:center;justify-content:center;height:100vh;margin:0}.card{text-align:center;"          \
  "padding:40px}h1{font-weight:600;margin:0 0 8px;color:" colour "}p{color:#9ca0aa;margin:0}</style></head>"        \
  "<body><div class=card><h1>" heading "</h1><p>" text "</p></div></body></html>"

const std::string_view kAuthorizedPage = HALM_OAUTH_PAGE("Halm \u2014 Authorized", "#818cf8", "Authorized \u2713",
                                                         "You can close this tab and return to Halm.");
const std::string_view kFailurePage =
    HALM_OAUTH_PAGE("Halm \u2014 Auth failed", "#fca5a5", "Auth failed", "Check the Halm window for details.");
#undef HALM_OAUTH_PAGE

// ---- the listener

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

using Clock = std::chrono::steady_clock;

// Writes what the socket takes within a short time; failures are the peer's problem.
void send_best_effort(int fd, std::string_view bytes) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return;
      continue;
    }
    return;
  }
}

std::string ok_response(std::string_view page) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     page.size(), page);
}

// One accepted connection on its way to a request.
struct Connection {
  Listener sock;  // closes with the entry
  std::string buf;
  std::string request_line;
  bool have_line = false;
  std::size_t header_lines = 0;
  std::size_t header_bytes = 0;
  Clock::time_point deadline;
  short revents = 0;  // of the last poll; 0 for one accepted since
};

enum class Step { More, Process, Drop, Refuse };

// Consumes what arrived: the request line, then header lines up to the empty one.
Step take_input(Connection& c) {
  if (!c.have_line) {
    const auto nl = c.buf.find('\n');
    if (nl == std::string::npos) return c.buf.size() >= kMaxRequestLine ? Step::Refuse : Step::More;
    if (nl + 1 > kMaxRequestLine) return Step::Refuse;
    c.request_line = c.buf.substr(0, nl + 1);
    c.buf.erase(0, nl + 1);
    c.have_line = true;
  }
  for (;;) {
    const auto nl = c.buf.find('\n');
    if (nl == std::string::npos) {
      return c.header_bytes + c.buf.size() > kMaxHeaderBytes ? Step::Refuse : Step::More;
    }
    const std::string_view line(c.buf.data(), nl + 1);
    if (line == "\n" || line == "\r\n") return Step::Process;
    c.header_bytes += line.size();
    if (++c.header_lines > kMaxHeaderLines || c.header_bytes > kMaxHeaderBytes) return Step::Refuse;
    c.buf.erase(0, nl + 1);
  }
}

// At the limit: the oldest connection that has not sent its request line
// yet, else the oldest of all.
std::list<Connection>::iterator oldest_to_push_out(std::list<Connection>& conns) {
  const auto idle = std::find_if(conns.begin(), conns.end(), [](const Connection& c) { return !c.have_line; });
  return idle != conns.end() ? idle : conns.begin();
}

}  // namespace

std::expected<std::uint16_t, std::string> ListenerRegistry::bind(std::uint16_t port) {
  if (port != 0) (void)listeners_.with([&](auto& m) { m.erase(port); });
  const auto bind_failure = [&](int err) {
    if (port != 0)
      return fmt::format("couldn't bind 127.0.0.1:{} for the OAuth callback \u2014 the port is in use. Close whatever "
                         "is using it and try signing in again. ({})",
                         port, os_io::os_error_text(err));
    return "failed to bind 127.0.0.1 OAuth listener: " + os_io::os_error_text(err);
  };
  Listener l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (l.fd() < 0) return std::unexpected(bind_failure(errno));
  // The last sign-in's closed connection holds the port in TIME_WAIT; a port
  // that another program listens on still refuses the bind.
  const int one = 1;
  if (::setsockopt(l.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(bind_failure(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd(), 128) != 0)
    return std::unexpected(bind_failure(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected(os_io::os_error_text(errno));
  const std::uint16_t got = ntohs(bound.sin_port);
  auto stored = listeners_.with([&](auto& m) { m[got] = std::move(l); });
  if (!stored) return std::unexpected(std::string(kPoisoned));
  return got;
}

std::expected<bool, std::string> ListenerRegistry::cancel(std::uint16_t port) {
  auto taken = listeners_.with([&](auto& m) { return m.erase(port) > 0; });
  if (!taken) return std::unexpected(std::string(kPoisoned));
  return *taken;
}

std::expected<OAuthCallbackResult, std::string> ListenerRegistry::await_code(
    std::uint16_t port, std::uint64_t timeout_secs, const std::optional<std::string>& expected_state) {
  // Without a state to match, any redirect that reaches the port (another
  // program's, a forged one) would be taken as this sign-in's answer.
  if (!expected_state || expected_state->empty())
    return std::unexpected(std::string("expectedState is required: the OAuth redirect cannot be checked without it"));
  auto taken = listeners_.with([&](auto& m) -> std::optional<Listener> {
    auto it = m.find(port);
    if (it == m.end()) return std::nullopt;
    Listener l = std::move(it->second);
    m.erase(it);
    return l;
  });
  if (!taken) return std::unexpected(std::string(kPoisoned));
  if (!*taken)
    return std::unexpected(
        fmt::format("no OAuth listener registered on port {} \u2014 was oauth_bind_listener() called?", port));
  const Listener listener = std::move(**taken);

  const std::uint64_t secs = std::clamp(timeout_secs, kMinWaitSecs, kMaxWaitSecs);
  const auto deadline = Clock::now() + std::chrono::seconds(secs);
  std::list<Connection> conns;

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(
          fmt::format("timed out after {}s waiting for OAuth callback on 127.0.0.1:{}", secs, port));
    // Connections that sent no request line in time are dropped and the wait
    // goes on: browsers open spare connections they never use, and any local
    // program can connect, so a silent one must not end the sign-in. One still
    // in its headers is served with what it sent.
    for (auto it = conns.begin(); it != conns.end();) {
      if (now >= it->deadline && !it->have_line) {
        it = conns.erase(it);
        continue;
      }
      ++it;
    }

    // The listener is always watched: at the limit a new connection pushes
    // the longest-waiting one out, so idle clients cannot keep the browser out.
    std::vector<pollfd> fds;
    fds.push_back({listener.fd(), POLLIN, 0});
    Clock::time_point wake = deadline;
    for (auto& c : conns) {
      fds.push_back({c.sock.fd(), POLLIN, 0});
      wake = std::min(wake, c.deadline);
    }
    const auto wait_ms = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 1000)));
    if (ready < 0 && errno != EINTR) return std::unexpected("accept failed: " + os_io::os_error_text(errno));
    {
      std::size_t idx = 1;
      for (auto& c : conns) c.revents = ready > 0 ? fds[idx++].revents : 0;
    }

    // A few accepts per pass: the newest connection (the browser's, say) is
    // read before a burst of others could push it out.
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      for (std::size_t accepted = 0; accepted < kMaxConnections / 4; ++accepted) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
          return std::unexpected("accept failed: " + os_io::os_error_text(errno));
        }
        Connection c;
        c.sock = Listener(fd);
        if (!is_loopback_peer(reinterpret_cast<sockaddr*>(&peer), plen)) {
          send_best_effort(fd, kForbidden);
          continue;
        }
        // Only the browser of the user signing in may answer; another
        // account's programs are closed on without a word (nor a slot).
        if (peer.ss_family != AF_INET ||
            !loopback_peer::is_own_account(*reinterpret_cast<const sockaddr_in*>(&peer), port))
          continue;
        c.deadline = std::min(Clock::now() + request_deadline_, deadline);
        if (conns.size() >= kMaxConnections) conns.erase(oldest_to_push_out(conns));
        conns.push_back(std::move(c));
      }
    }

    // Serve what arrived on each connection.
    for (auto it = conns.begin(); it != conns.end();) {
      Connection& c = *it;
      Step step = Step::More;
      if (c.revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[4096];
        const ssize_t n = ::recv(c.sock.fd(), chunk, sizeof chunk, 0);
        if (n > 0) {
          c.buf.append(chunk, static_cast<std::size_t>(n));
          step = take_input(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          // End of stream or a reset: a request line that came whole is still
          // served; a connection that never sent one is dropped.
          if (!c.have_line && !c.buf.empty() && n == 0) {
            c.request_line = std::move(c.buf);
            c.buf.clear();
            c.have_line = true;
          }
          step = c.have_line ? Step::Process : Step::Drop;
        }
      } else if (c.have_line && Clock::now() >= c.deadline) {
        step = Step::Process;
      }

      if (step == Step::More) {
        ++it;
        continue;
      }
      if (step == Step::Refuse) send_best_effort(c.sock.fd(), kNotFound);
      if (step == Step::Process) {
        const std::string line = text::lossy_utf8(c.request_line);
        const auto [method, path] = method_and_path(line);
        if (method != "GET" || (path != "/callback" && path != "/callback/")) {
          send_best_effort(c.sock.fd(), kNotFound);
        } else {
          OAuthCallbackResult r = parse_callback(line);
          // A code counts only with this sign-in's state: another program
          // could otherwise hand the page a code of its own. An error carries
          // nothing to steal, and a provider that refuses consent often sends
          // it without the state, so it ends the wait with the provider's
          // word, unless it names another sign-in's state.
          const bool right_state = r.state && *r.state == *expected_state;
          if (r.error ? (r.state && !right_state) : !right_state) {
            send_best_effort(c.sock.fd(), kNotFound);
          } else {
            send_best_effort(c.sock.fd(), ok_response(r.error ? kFailurePage : kAuthorizedPage));
            ::shutdown(c.sock.fd(), SHUT_WR);
            return r;
          }
        }
      }
      it = conns.erase(it);
    }
  }
}

ListenerRegistry& listeners() {
  static auto* r = new ListenerRegistry();
  return *r;
}

}  // namespace halm::accounts::oauth_loopback
