// A hostile IMAP server, end to end: the input is everything the server
// sends over TLS (greeting, untagged responses, literals, tagged answers to
// A0001, A0002, ...), and the client runs the mail commands' sequence
// against it: LOGIN, SELECT, UID SEARCH, UID FETCH of envelopes and bodies,
// FETCH, LIST, NOOP and LOGOUT. Every command ends with an answer or an
// error; the stream's end ends the session. An input starting "PLAIN:" is
// a server that answers the TLS handshake with the rest as plain bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "email/imap_client.h"
#include "tls_peer.h"

using namespace halm::email;

namespace {

template <class R>
void answered(const R& r) {
  if (!r && r.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& p = fuzz_tls::peer();
  // "PLAIN:" first: a server that answers the TLS handshake with the rest
  // as plain bytes.
  std::thread server([&] {
    if (bytes.starts_with("PLAIN:")) {
      const int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      fuzz_tls::send_plain(c, bytes.substr(6));
      ::shutdown(c, SHUT_WR);
      char buf[4096];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    } else {
      fuzz_tls::serve(bytes, [](int) {});
    }
  });
  const Timeouts t{std::chrono::seconds(2), std::chrono::seconds(2)};
  if (auto c = ImapClient::connect("127.0.0.1", p.port, t)) {
    ImapClient& imap = **c;
    answered(imap.login("user", "secret"));
    answered(imap.select("INBOX"));
    answered(imap.uid_search("ALL"));
    answered(imap.uid_fetch("1:*", "(UID FLAGS ENVELOPE BODY.PEEK[])"));
    answered(imap.fetch("1", "(FLAGS BODY.PEEK[HEADER])"));
    answered(imap.list("", "*"));
    answered(imap.noop());
    answered(imap.logout());
    imap.close();
  }
  server.join();
  return 0;
}
