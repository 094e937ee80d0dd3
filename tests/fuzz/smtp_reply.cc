// The SMTP client's reply reader, fed a hostile server's byte stream over a
// real loopback connection. First byte even: the rest is the plain stream
// (greeting, EHLO reply and its capability lines, the STARTTLS answer, the
// check that nothing arrives ahead of the handshake). First byte odd: a
// well-behaved STARTTLS exchange, then the rest inside TLS (EHLO again,
// AUTH, MAIL FROM, RCPT TO, DATA and the final reply).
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
#include "tls_peer.h"

using namespace halm::email;

namespace {

void starttls_exchange(int c) {
  fuzz_tls::send_plain(c, "220 fuzz ESMTP\r\n");
  fuzz_tls::read_plain_line(c);  // EHLO
  fuzz_tls::send_plain(c, "250-fuzz\r\n250 STARTTLS\r\n");
  fuzz_tls::read_plain_line(c);  // STARTTLS
  fuzz_tls::send_plain(c, "220 go ahead\r\n");
}

// The plain mode: the bytes, then the client's lines until it hangs up.
void serve_plain(std::string_view bytes) {
  const int c = ::accept4(fuzz_tls::peer().fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  fuzz_tls::send_plain(c, bytes);
  ::shutdown(c, SHUT_WR);
  char buf[4096];
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
  ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool tls = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::thread peer([&] {
    if (tls) fuzz_tls::serve(bytes, starttls_exchange);
    else serve_plain(bytes);
  });
  SmtpServer to{"127.0.0.1", fuzz_tls::peer().port, "user", "secret", (data[0] & 2) != 0};
  const Timeouts t{std::chrono::seconds(1), std::chrono::seconds(1)};
  auto r = smtp_deliver(to, "a@example.org", {"b@example.org"}, "Subject: x\r\n\r\nbody\r\n", t);
  peer.join();
  if (!r && r.error().text.empty()) std::abort();
  // Credentials never show in what the client reports.
  if (!r && r.error().text.find("secret") != std::string::npos && bytes.find("secret") == std::string_view::npos) std::abort();
  return 0;
}
