/*
 * Opens a TCP connection, optionally turns it into a verified TLS session, and moves bytes over it
 * with socket time-outs. Conn owns the descriptor and the SSL object, and a non-null ssl_ is what
 * switches its reads and writes from plain socket calls to OpenSSL. Each transfer passes through
 * io_call, which first fits the socket's time-out to the deadline, and then io_once, which turns
 * the outcome into a byte count or a NetError. LineReader sits on top and buffers what read_some
 * returns, so lines and counted blocks can be taken from the same stream.
 */
#include "email/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace halm::email {

namespace {

using Ms = std::chrono::milliseconds;

std::unexpected<NetError> fail(NetError::Kind k, std::string text) { return std::unexpected(NetError{k, std::move(text)}); }

// The OpenSSL error queue as one text (drained), or `fallback` when empty.
std::string ssl_errors(std::string_view fallback) {
  // OpenSSL keeps this queue per thread, and reading an entry removes it. Leaving entries behind
  // would mix them into the text of a later failure.
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

void set_timeouts(int fd, Ms t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no time-out at all.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string seconds_text(Ms t) {
  if (t.count() % 1000 == 0) return fmt::format("{} s", t.count() / 1000);
  return fmt::format("{} ms", t.count());
}

// Non-blocking connect bounded by `t`; the socket is blocking again on success.
std::expected<int, std::string> connect_one(const addrinfo* ai, Ms t) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  // EINPROGRESS is the normal start of a non-blocking connect. Other errors are final, and their
  // text is copied before close can change errno.
  if (rc != 0 && errno != EINPROGRESS) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(t.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::close(fd);
      return std::unexpected("connection timed out after " + seconds_text(t));
    }
    // A writable socket only means the attempt has ended. SO_ERROR tells how: 0 when connected,
    // otherwise the errno of the failed connect.
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0) err = errno;
    else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

SSL* as_ssl(void* p) { return static_cast<SSL*>(p); }

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone. The signal is held back on this thread while OpenSSL runs
// and a pending one is taken afterwards, so a dropped peer is an error value.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    // A SIGPIPE already pending belongs to someone else, so it is noted before blocking and left
    // for its owner.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipe() {
    const int saved = errno;  // callers read the errno of the OpenSSL call
    // The drain must come before the old mask returns, or the held signal would be delivered at
    // that moment. The zero time-out makes sigtimedwait poll instead of wait.
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace

std::expected<void, NetError> tls_config_check() {
  SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
  if (!probe) return fail(NetError::Kind::TlsConfig, ssl_errors("could not create the TLS context"));
  SSL_CTX_free(probe);
  return {};
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise. A bracketed form such as
  // "[::1]" is not accepted and counts as a name.
  std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

Conn::~Conn() { close(); }

void Conn::close() {
  if (ssl_) {
    QuietPipe quiet;
    // One close_notify, without waiting for the peer's.
    SSL_set_quiet_shutdown(as_ssl(ssl_), 0);
    // Sending close_notify can block on a peer that has stopped reading, so the usual time-out is
    // replaced by one second.
    set_timeouts(fd_, Ms(1000));
    SSL_shutdown(as_ssl(ssl_));
    SSL_free(as_ssl(ssl_));
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Conn::set_io_timeout(Ms t) {
  io_ = t;
  if (fd_ >= 0) set_timeouts(fd_, t);
}

void Conn::set_deadline(std::chrono::steady_clock::time_point at, std::string what) {
  deadline_ = at;
  deadline_text_ = std::move(what);
}

void Conn::clear_deadline() {
  if (!deadline_) return;
  deadline_.reset();
  // arm_deadline may have left a shortened time-out on the socket, so the per-call one is put
  // back.
  if (fd_ >= 0) set_timeouts(fd_, io_);
}

std::expected<void, NetError> Conn::arm_deadline() {
  if (!deadline_) return {};
  const auto left = std::chrono::duration_cast<Ms>(*deadline_ - std::chrono::steady_clock::now());
  // The cast drops fractions, so 0.6 ms left counts as expired. What passes is at least 1 ms,
  // which keeps a zero, meaning unlimited, away from the socket.
  if (left.count() <= 0) return fail(NetError::Kind::Timeout, deadline_text_);
  // With a 60 s time-out and 5 s left the socket gets 5 s and the flag is set; with 90 s left it
  // gets 60 s and a time-out is reported as the call's own.
  cut_by_deadline_ = left < io_;
  set_timeouts(fd_, cut_by_deadline_ ? left : io_);
  return {};
}

std::expected<std::size_t, NetError> Conn::io_call(bool writing, char* data, std::size_t n) {
  if (auto armed = arm_deadline(); !armed) return std::unexpected(std::move(armed.error()));
  auto r = io_once(writing, data, n);
  // A time-out cut short by the deadline is the deadline's failure, not the call's.
  if (!r && r.error().kind == NetError::Kind::Timeout && deadline_ && cut_by_deadline_)
    return fail(NetError::Kind::Timeout, deadline_text_);
  return r;
}

std::expected<std::unique_ptr<Conn>, NetError> Conn::dial(const std::string& host, std::uint16_t port,
                                                          const Timeouts& t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return fail(NetError::Kind::Connect,
                fmt::format("could not resolve {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::string last = "no address";
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto fd = connect_one(ai, t.connect);
    if (fd) {
      ::freeaddrinfo(res);
      // From here the Conn owns the descriptor and closes it when destroyed.
      std::unique_ptr<Conn> c(new Conn(*fd, t.io));
      set_timeouts(*fd, t.io);
      return c;
    }
    last = fd.error();
  }
  ::freeaddrinfo(res);
  return fail(NetError::Kind::Connect, fmt::format("could not connect to {} port {}: {}", host, port, last));
}

std::expected<std::unique_ptr<Conn>, NetError> Conn::dial_tls(const std::string& host, std::uint16_t port,
                                                              const Timeouts& t) {
  // The configuration is built before anything is dialled, so its failure
  // comes first and on its own.
  if (auto ok = tls_config_check(); !ok) return std::unexpected(std::move(ok.error()));
  auto c = dial(host, port, t);
  if (!c) return std::unexpected(std::move(c.error()));
  if (auto r = (*c)->start_tls(host); !r) return std::unexpected(std::move(r.error()));
  return c;
}

std::expected<void, NetError> Conn::start_tls(const std::string& host) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(NetError::Kind::TlsConfig, ssl_errors("could not create the TLS context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With peer verification on and no callback, a bad chain aborts the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    std::string e = ssl_errors("could not load the trusted roots");
    SSL_CTX_free(ctx);
    return fail(NetError::Kind::TlsConfig, e);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL keeps its own reference
  if (!ssl) return fail(NetError::Kind::TlsConfig, ssl_errors("could not create the TLS session"));
  bool ok;
  if (is_ip_literal(host)) {
    // An address is checked against the certificate's IP entries; SNI carries names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // SSL_set1_host makes the name part of verification; without it a valid certificate for
    // another host would pass. The second call sends the name as SNI, so the server can pick its
    // certificate.
    ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!ok || SSL_set_fd(ssl, fd_) != 1) {
    std::string e = ssl_errors("could not set the TLS peer name");
    SSL_free(ssl);
    return fail(NetError::Kind::TlsConfig, e);
  }
  int rc;
  {
    QuietPipe quiet;
    rc = SSL_connect(ssl);
  }
  if (rc != 1) {
    // The verify result is looked at first because it names the exact certificate problem. It
    // stays X509_V_OK when the handshake failed for another reason, such as a time-out.
    const long vr = SSL_get_verify_result(ssl);
    std::string e;
    if (vr != X509_V_OK) {
      e = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
      ERR_clear_error();
    } else {
      const int err = SSL_get_error(ssl, rc);
      if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_SYSCALL) &&
          (errno == EAGAIN || errno == EWOULDBLOCK)) {
        e = "TLS handshake timed out after " + seconds_text(io_);
      } else {
        e = ssl_errors(err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN ? "connection closed during the TLS handshake"
                                                                                 : "TLS handshake failed");
      }
    }
    SSL_free(ssl);
    return fail(NetError::Kind::Tls, e);
  }
  // Set only after a verified handshake, so secure() cannot be true earlier.
  ssl_ = ssl;
  return {};
}

std::expected<std::size_t, NetError> Conn::io_once(bool writing, char* data, std::size_t n) {
  const char* what = writing ? "write" : "read";
  auto closed = [] { return fail(NetError::Kind::Closed, "connection closed by the server"); };
  auto timed_out = [&] { return fail(NetError::Kind::Timeout, fmt::format("{} timed out after {}", what, seconds_text(io_))); };
  // Cleared so that the tests below see only this call's errno, not one left by earlier work.
  errno = 0;
  if (ssl_) {
    ERR_clear_error();
    std::size_t done = 0;
    int rc;
    {
      QuietPipe quiet;
      rc = writing ? SSL_write_ex(as_ssl(ssl_), data, n, &done) : SSL_read_ex(as_ssl(ssl_), data, n, &done);
    }
    if (rc == 1) return done;
    const int err = SSL_get_error(as_ssl(ssl_), rc);
    if (err == SSL_ERROR_ZERO_RETURN) return closed();
    const bool socket_level = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_SYSCALL;
    if (socket_level && errno == EINTR) return 0;
    if (socket_level && (errno == EAGAIN || errno == EWOULDBLOCK)) return timed_out();
    // End of stream at the socket without a close_notify from the peer.
    if (err == SSL_ERROR_SYSCALL && errno == 0) {
      ERR_clear_error();
      return closed();
    }
    return fail(NetError::Kind::Io, ssl_errors(errno ? std::strerror(errno) : fmt::format("TLS {} failed", what)));
  }
  // MSG_NOSIGNAL does for plain sends what QuietPipe does for OpenSSL's writes.
  const ssize_t r = writing ? ::send(fd_, data, n, MSG_NOSIGNAL) : ::recv(fd_, data, n, 0);
  if (r > 0) return static_cast<std::size_t>(r);
  if (r == 0) return closed();
  if (errno == EINTR) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return timed_out();
  return fail(NetError::Kind::Io, std::strerror(errno));
}

// n must be above 0: a plain recv of zero bytes returns 0, which io_once reports as Closed. An
// interrupted call also comes back as 0 bytes and is repeated.
std::expected<std::size_t, NetError> Conn::read_some(char* buf, std::size_t n) {
  if (fd_ < 0) return fail(NetError::Kind::Closed, "connection closed");
  for (;;) {
    auto got = io_call(false, buf, n);
    if (!got || *got > 0) return got;
  }
}

std::expected<void, NetError> Conn::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail(NetError::Kind::Closed, "connection closed");
  // A call may take only part: of 10000 bytes with 4096 taken, 5904 remain. After an interruption
  // nothing is removed, so the retry passes the same buffer and length, as OpenSSL requires.
  while (!bytes.empty()) {
    auto put = io_call(true, const_cast<char*>(bytes.data()), bytes.size());
    if (!put) return std::unexpected(std::move(put.error()));
    bytes.remove_prefix(*put);
  }
  return {};
}

std::expected<void, NetError> LineReader::fill() {
  // A fully consumed buffer is emptied at no cost. Otherwise the used prefix is cut only past 64
  // KiB, to avoid shifting the remainder on every read. Both change pos_, so offsets held by a
  // caller go stale.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[16384];
  auto n = conn_->read_some(chunk, sizeof chunk);
  if (!n) return std::unexpected(std::move(n.error()));
  buf_.append(chunk, *n);
  return {};
}

std::expected<std::string, NetError> LineReader::line(std::size_t max_bytes) {
  std::size_t scanned = pos_;
  for (;;) {
    const std::size_t lf = buf_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      // For "abc" CR LF at the start of the buffer, lf is 4 and end becomes 3. The test against
      // pos_ keeps an empty line from looking before its own start.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ > max_bytes)
        return std::unexpected(NetError{NetError::Kind::Io, fmt::format("response line longer than {} bytes", max_bytes)});
      std::string out = buf_.substr(pos_, end - pos_);
      pos_ = lf + 1;
      return out;
    }
    // The extra byte allows for a CR whose LF has not arrived: with a limit of 10, 11 buffered
    // bytes may still be a valid line, 12 cannot.
    if (buf_.size() - pos_ > max_bytes + 1)
      return std::unexpected(NetError{NetError::Kind::Io, fmt::format("response line longer than {} bytes", max_bytes)});
    // Counted relative to pos_ because fill may move the data. With pos_ 70000 and 70010 bytes
    // buffered, keep is 10; after the cut the search resumes at 10, just past what was already
    // scanned.
    const std::size_t keep = buf_.size() - pos_;
    if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
    scanned = pos_ + keep;
  }
}

std::expected<std::string, NetError> LineReader::bytes(std::size_t n) {
  std::string out;
  // The reservation stops at 1 MiB, so a huge n claims memory only as data arrives.
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  while (out.size() < n) {
    if (pos_ == buf_.size()) {
      if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
    }
    const std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  return out;
}

}  // namespace halm::email
