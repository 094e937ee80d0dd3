#include "mcp/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/os_io.h"
#include "common/threads.h"
#include "mcp/endpoint.h"
#include "app/loopback_peer.h"

namespace halm::mcp::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

struct Session {
  enum class Phase {
    Waiting,  // for the next request's headers
    Refused,  // answered with a refusal, letting the client finish sending
    Body,     // headers checked, the body arriving
    Busy,     // handled or answered
  };
  beast::tcp_stream* stream = nullptr;
  Phase phase = Phase::Waiting;
  bool evicted = false;  // closed to make room for a newer client
};

}  // namespace

struct ServerHandle::Impl {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor{*ioc};
  std::uint16_t port = 0;
  std::atomic<bool> served{false};
  // Below: touched on the serving thread only.
  bool stopping = false;
  std::string failure;
  std::list<Session*> sessions;
  std::shared_ptr<McpBridgeState> state;

  std::size_t live_sessions() const {
    std::size_t n = 0;
    for (const Session* s : sessions) n += s->evicted ? 0 : 1;
    return n;
  }

  // Makes room for a new client by closing the connection open longest among
  // those that have shown nothing yet (waiting for headers, or refused), else
  // among those still sending a body; false when every one is being served.
  // Whatever a client holds back, be it headers or a body, its slot can go.
  bool evict_oldest_idle() {
    using Phase = Session::Phase;
    for (const bool unproven : {true, false}) {
      for (Session* s : sessions) {  // listed in the order they were opened
        if (s->evicted || !s->stream) continue;
        const bool fits = unproven ? (s->phase == Phase::Waiting || s->phase == Phase::Refused) : s->phase == Phase::Body;
        if (!fits) continue;
        s->evicted = true;
        beast::error_code ec;
        s->stream->socket().cancel(ec);
        return true;
      }
    }
    return false;
  }

  void close_idle_sessions() {
    for (Session* s : sessions) {
      if (s->phase == Session::Phase::Waiting && s->stream) {
        beast::error_code ec;
        s->stream->socket().cancel(ec);
      }
    }
  }
};

namespace {

// Watches a waiting request's socket for the client hanging up.
class SocketWatch final : public ClientWatch {
 public:
  explicit SocketWatch(tcp::socket& sock) : sock_(sock) {}
  ~SocketWatch() override { disarm(); }

  void arm(std::function<void()> on_gone) override {
    auto st = std::make_shared<State>();
    st->on_gone = std::move(on_gone);
    state_ = st;
    const int fd = sock_.native_handle();
    sock_.async_wait(tcp::socket::wait_read, [st, fd](const beast::error_code& ec) {
      if (ec || st->disarmed) return;
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      // Data would be a pipelined request: the client is still there.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (st->on_gone) st->on_gone();
      }
    });
  }
  void disarm() override {
    if (!state_) return;
    state_->disarmed = true;
    state_->on_gone = nullptr;
    state_.reset();
    beast::error_code ec;
    sock_.cancel(ec);
  }

 private:
  struct State {
    bool disarmed = false;
    std::function<void()> on_gone;
  };
  tcp::socket& sock_;
  std::shared_ptr<State> state_;
};

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

template <class Stream>
awaitable<bool> write_answer(Stream& stream, unsigned status, std::string body, std::string_view content_type,
                             bool keep_alive, std::string_view allow = {}) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (!body.empty()) res.set(http::field::content_type, beast::string_view(content_type.data(), content_type.size()));
  if (!allow.empty()) res.set(http::field::allow, beast::string_view(allow.data(), allow.size()));
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// After refusing a request whose body we will not read, let the client finish
// sending before the socket closes, so it sees the answer instead of a reset.
awaitable<void> drain_then_close(Session& rec, beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  rec.phase = Session::Phase::Refused;
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(5));
  std::size_t drained = 0;
  while (drained < 64 * 1024 * 1024) {
    buffer.consume(buffer.size());
    const std::size_t n = co_await stream.async_read_some(buffer.prepare(64 * 1024), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    buffer.commit(n);
    drained += n;
  }
  stream.socket().close(ec);
}

awaitable<void> session(std::shared_ptr<ServerHandle::Impl> impl, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  Session rec{&stream};
  impl->sessions.push_back(&rec);
  struct Unlist {
    ServerHandle::Impl* impl;
    Session* rec;
    ~Unlist() { impl->sessions.remove(rec); }
  } unlist{impl.get(), &rec};

  // However busy a client keeps it, a connection ends after its lifetime, so
  // long-lived connections cannot hold every slot for good.
  const auto close_at = std::chrono::steady_clock::now() + impl->state->connection_lifetime;
  beast::flat_buffer buffer;
  for (;;) {
    if (impl->stopping || rec.evicted) break;
    const auto left = close_at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    rec.phase = Session::Phase::Waiting;
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(kReceiveTimeout, left));
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    rec.phase = Session::Phase::Busy;
    if (rec.evicted) break;
    if (ec == http::error::body_limit) {
      co_await write_answer(stream, 413, "request body too large", "text/plain; charset=utf-8", false);
      co_await drain_then_close(rec, stream, buffer);
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await write_answer(stream, 431, "request header fields too large", "text/plain; charset=utf-8", false);
      co_await drain_then_close(rec, stream, buffer);
      co_return;
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) break;
    if (ec.category() == http::make_error_code(http::error::bad_value).category()) {
      co_await write_answer(stream, 400, "bad request", "text/plain; charset=utf-8", false);
      co_await drain_then_close(rec, stream, buffer);
      co_return;
    }
    if (ec) break;

    const auto& head = parser.get();
    // Two Host headers leave it open which one a check would read: refused.
    if (head.count(http::field::host) > 1) {
      co_await write_answer(stream, 400, "bad request: more than one Host header", "text/plain; charset=utf-8", false);
      co_await drain_then_close(rec, stream, buffer);
      co_return;
    }
    const std::string_view path = path_of(std::string_view(head.target().data(), head.target().size()));
    const auto method = head.method();
    const bool is_mcp = path == "/mcp";
    const bool is_health = path == "/health";
    if (!is_mcp && !is_health) {
      co_await write_answer(stream, 404, "", "", false);
      co_await drain_then_close(rec, stream, buffer);
      co_return;
    }
    if ((is_mcp && method != http::verb::post) || (is_health && method != http::verb::get)) {
      co_await write_answer(stream, 405, "", "", false, is_mcp ? "POST" : "GET");
      co_await drain_then_close(rec, stream, buffer);
      co_return;
    }
    // Host and token are checked on the headers: a client that may not talk
    // to the bridge never gets to hold a connection open with a body.
    std::optional<std::string_view> host;
    if (auto it = head.find(http::field::host); it != head.end())
      host = std::string_view(it->value().data(), it->value().size());
    std::optional<std::string_view> authorization;
    if (auto it = head.find(http::field::authorization); it != head.end())
      authorization = std::string_view(it->value().data(), it->value().size());
    std::optional<HttpAnswer> refused;
    if (is_mcp) {
      refused = refuse_mcp_headers(*impl->state, host, authorization);
    } else if (HttpAnswer h = health(*impl->state, host); h.status != 200) {
      refused = std::move(h);
    }
    if (refused) {
      co_await write_answer(stream, refused->status, std::move(refused->body), "application/json", false);
      co_await drain_then_close(rec, stream, buffer);
      co_return;
    }
    rec.phase = Session::Phase::Body;
    if (auto expect = head[http::field::expect]; beast::iequals(expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(stream, cont, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(impl->state->body_timeout, left));
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    rec.phase = Session::Phase::Busy;
    if (rec.evicted) break;
    if (ec == http::error::body_limit) {
      co_await write_answer(stream, 413, "request body too large", "text/plain; charset=utf-8", false);
      co_await drain_then_close(rec, stream, buffer);
      co_return;
    }
    if (ec) break;
    stream.expires_never();

    const auto& req = parser.get();
    HttpAnswer answer;
    if (is_health) {
      answer = health(*impl->state, host);
    } else {
      McpRequest mreq;
      mreq.host = host;
      mreq.authorization = authorization;
      mreq.body = req.body();
      SocketWatch watch(stream.socket());
      answer = co_await handle_mcp(impl->state, mreq, &watch);
    }
    if (!answer.send) break;  // the client hung up while its call waited
    const bool keep_alive =
        req.keep_alive() && !impl->stopping && !rec.evicted && std::chrono::steady_clock::now() < close_at;
    if (!co_await write_answer(stream, answer.status, std::move(answer.body), "application/json", keep_alive)) break;
    if (!keep_alive) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

bool transient_accept_error(const beast::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO: case EPERM: case EINTR:
    case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

awaitable<void> accept_loop(std::shared_ptr<ServerHandle::Impl> impl) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await impl->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (impl->stopping) co_return;
    if (ec) {
      if (ec.category() == asio::error::get_system_category() && transient_accept_error(ec)) {
        asio::steady_timer backoff(ex, std::chrono::milliseconds(100));
        co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      impl->failure = os_io::os_error_text(ec);
      impl->stopping = true;
      impl->close_idle_sessions();
      co_return;
    }
    // Only programs of this account may talk to the bridge; anyone else is
    // closed on without a word.
    const auto remote = sock.remote_endpoint(ec);
    if (ec || !remote.address().is_v4()) {
      sock.close(ec);
      continue;
    }
    const auto bytes = remote.address().to_v4().to_bytes();
    const auto uid = loopback_peer::peer_uid({bytes[0], bytes[1], bytes[2], bytes[3]}, remote.port(), impl->port);
    if (!uid || *uid != ::geteuid()) {
      sock.close(ec);
      continue;
    }
    // At the limit a new client still gets in, in place of the oldest idle one.
    if (impl->live_sessions() >= kMaxConnections && !impl->evict_oldest_idle()) {
      sock.close(ec);
      continue;
    }
    asio::co_spawn(ex, session(impl, std::move(sock)), asio::detached);
  }
}

}  // namespace

std::expected<std::shared_ptr<ServerHandle>, BindError> ServerHandle::bind(std::uint16_t port) {
  auto impl = std::make_shared<Impl>();
  impl->port = port;
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  const auto fail = [&]() -> std::expected<std::shared_ptr<ServerHandle>, BindError> {
    return std::unexpected(BindError{ec.value(), os_io::os_error_text(ec)});
  };
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail();
  // Lets a restart reuse the port while old connections sit in TIME_WAIT; it
  // never lets two listeners share it (no SO_REUSEPORT).
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail();
  impl->acceptor.bind(ep, ec);
  if (ec) return fail();
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  return std::shared_ptr<ServerHandle>(new ServerHandle(std::move(impl)));
}

ServerHandle::~ServerHandle() {
  if (!impl_->served.load()) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  }
}

int ServerHandle::native_listener() const { return const_cast<tcp::acceptor&>(impl_->acceptor).native_handle(); }

void ServerHandle::serve(std::shared_ptr<McpBridgeState> state, std::function<void(std::string)> on_failed) {
  if (impl_->served.exchange(true)) return;
  impl_->state = std::move(state);
  auto impl = impl_;
  spawn_named("halm-mcp-bridge", [impl, on_failed = std::move(on_failed)] {
    hostlog::line(fmt::format("[halm:mcp-bridge] listening on 127.0.0.1:{}", impl->port));
    asio::co_spawn(*impl->ioc, accept_loop(impl), asio::detached);
    try {
      impl->ioc->run();
    } catch (const std::exception& e) {
      impl->failure = e.what();
    }
    beast::error_code ec;
    impl->acceptor.close(ec);
    if (!impl->failure.empty()) {
      hostlog::line("[halm:warn] mcp-bridge serve error: " + impl->failure);
      if (on_failed) on_failed(impl->failure);
    }
    hostlog::line("[halm:mcp-bridge] stopped");
  });
}

void ServerHandle::shutdown() {
  auto impl = impl_;
  if (!impl->served.load()) {
    beast::error_code ec;
    impl->acceptor.close(ec);
    return;
  }
  // The listener is closed before this returns, so a stopped bridge refuses
  // connections at once and its port is free for the next start.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(*impl->ioc, [impl, closed] {
    if (!impl->stopping) {
      impl->stopping = true;
      beast::error_code ec;
      impl->acceptor.close(ec);
      impl->close_idle_sessions();
    }
    closed->set_value();
  });
  done.wait_for(std::chrono::seconds(5));
}

}  // namespace halm::mcp::bridge
