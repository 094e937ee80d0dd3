// The TLS connection both mail clients speak over: TCP to each resolved
// address in turn, then TLS 1.2 or later with the peer's chain verified
// against the default trust paths (which honour SSL_CERT_FILE) and its name
// checked against the host we dialled. Reads and writes are bounded by a
// time-out per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halm::email {

struct Timeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds io{60000};
};

// What failed, so callers can tell a TLS set-up fault (no prefix) from a
// connection fault.
struct NetError {
  enum class Kind { TlsConfig, Connect, Tls, Io, Closed, Timeout };
  Kind kind = Kind::Io;
  std::string text;
};

// A byte stream: plain TCP until start_tls, TLS afterwards.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Resolves `host` and connects to each address in turn until one answers
  // within the connect time-out.
  static std::expected<std::unique_ptr<Conn>, NetError> dial(const std::string& host, std::uint16_t port,
                                                             const Timeouts& t);
  // TLS from the first byte.
  static std::expected<std::unique_ptr<Conn>, NetError> dial_tls(const std::string& host, std::uint16_t port,
                                                                 const Timeouts& t);
  // Upgrades a plain connection (STARTTLS); `host` is the name verified.
  std::expected<void, NetError> start_tls(const std::string& host);

  bool secure() const { return ssl_ != nullptr; }
  void set_io_timeout(std::chrono::milliseconds t);
  std::chrono::milliseconds io_timeout() const { return io_; }
  // Bounds every read and write until cleared, whatever the time-out per
  // call: a peer that trickles a byte at a time cannot hold the exchange
  // longer than this. Past it a call fails with Timeout and `what` in its text.
  void set_deadline(std::chrono::steady_clock::time_point at, std::string what);
  void clear_deadline();

  // At least one byte, or Closed / Timeout / Io.
  std::expected<std::size_t, NetError> read_some(char* buf, std::size_t n);
  std::expected<void, NetError> write_all(std::string_view bytes);
  // Shuts TLS down politely (no wait) and closes the socket. Idempotent.
  void close();

 private:
  Conn(int fd, std::chrono::milliseconds io) : fd_(fd), io_(io) {}
  // One read or write of at most n bytes; 0 when interrupted (call again).
  std::expected<std::size_t, NetError> io_once(bool writing, char* data, std::size_t n);
  // Before each call under a deadline: the socket's time-out cut to what is
  // left of it, or the deadline's failure once it has passed.
  std::expected<void, NetError> arm_deadline();
  std::expected<std::size_t, NetError> io_call(bool writing, char* data, std::size_t n);
  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL*
  std::chrono::milliseconds io_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string deadline_text_;
  bool cut_by_deadline_ = false;
};

// Builds (and drops) a client TLS configuration: the TlsConfig failure a
// connection would meet, found before anything is dialled.
std::expected<void, NetError> tls_config_check();

// True when `host` is an IPv4 or IPv6 address literal (checked as an IP,
// given no SNI).
bool is_ip_literal(std::string_view host);

// A line-oriented reader over a Conn, with a cap on the line length.
class LineReader {
 public:
  explicit LineReader(Conn& c) : conn_(&c) {}
  // The next line without its CR LF (a bare LF ends a line too). Fails when
  // the line grows past `max_bytes`.
  std::expected<std::string, NetError> line(std::size_t max_bytes);
  // Exactly n bytes.
  std::expected<std::string, NetError> bytes(std::size_t n);
  // Bytes read but not yet handed out (nothing may be buffered before STARTTLS).
  bool has_buffered() const { return pos_ < buf_.size(); }

 private:
  std::expected<void, NetError> fill();
  Conn* conn_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace halm::email
