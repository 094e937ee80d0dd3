// The SMTP client's reply reader, fed a hostile server's byte stream over a
// real loopback connection: the greeting, the EHLO reply and its capability
// lines, the STARTTLS answer and the check that nothing arrived ahead of the
// TLS handshake. (What follows the handshake needs a TLS peer; the reader is
// the same one.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "email/smtp.h"

using namespace halm::email;

namespace {

struct Server {
  int fd = -1;
  std::uint16_t port = 0;
};

const Server& server() {
  static const Server s = [] {
    ::signal(SIGPIPE, SIG_IGN);
    Server s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s.fd, 4) != 0 ||
        ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    s.port = ntohs(a.sin_port);
    return s;
  }();
  return s;
}

// Sends the bytes, ends its side, then reads what the client writes until it
// hangs up.
void serve(std::string_view bytes) {
  const int c = ::accept4(server().fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(c, SHUT_WR);
  char buf[4096];
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
  ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Server& s = server();
  std::thread peer(serve, bytes);
  SmtpServer to{"127.0.0.1", s.port, "user", "secret", false};
  const Timeouts t{std::chrono::seconds(1), std::chrono::seconds(1)};
  auto r = smtp_deliver(to, "a@example.org", {"b@example.org"}, "Subject: x\r\n\r\nbody\r\n", t);
  peer.join();
  // A stream that ends, or holds no TLS, never delivers.
  if (r || r.error().text.empty()) std::abort();
  // Credentials never show in what the client reports.
  if (r.error().text.find("secret") != std::string::npos && bytes.find("secret") == std::string_view::npos) std::abort();
  return 0;
}
