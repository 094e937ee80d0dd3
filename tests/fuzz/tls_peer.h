// A hostile mail server for the client targets: a loopback listener whose
// certificate the process trusts (the mail tests' CA, through SSL_CERT_FILE),
// serving one connection per input with the input's bytes, in TLS from the
// first byte or after a plain STARTTLS exchange.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "email/test_certs.h"

namespace fuzz_tls {

struct Peer {
  int fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
};

inline const Peer& peer() {
  static const Peer p = [] {
    ::signal(SIGPIPE, SIG_IGN);
    static const halm::email::test::TestCerts certs;
    certs.trust();
    Peer p;
    p.ctx = SSL_CTX_new(TLS_server_method());
    if (!p.ctx || SSL_CTX_use_certificate_chain_file(p.ctx, certs.server_crt.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(p.ctx, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (p.fd < 0 || ::bind(p.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(p.fd, 8) != 0 ||
        ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    p.port = ntohs(a.sin_port);
    return p;
  }();
  return p;
}

inline void send_plain(int c, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line the client sent before TLS (up to its LF).
inline void read_plain_line(int c) {
  char ch = 0;
  while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') {
  }
}

// Serves one connection: `plain` runs on the socket first (a STARTTLS
// exchange), then TLS carries `bytes`, and what the client sends is read
// and dropped until it hangs up.
template <class Plain>
void serve(std::string_view bytes, Plain&& plain) {
  const int c = ::accept4(peer().fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  // Small writes go out at once (no wait for the client's delayed ACK).
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  plain(c);
  SSL* ssl = SSL_new(peer().ctx);
  SSL_set_fd(ssl, c);
  if (SSL_accept(ssl) == 1) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(std::min<std::size_t>(bytes.size() - off, 16384)));
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl);
    char buf[4096];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  ::close(c);
}

}  // namespace fuzz_tls
