/*
 * Runs pieces of IMAP work on logged-in sessions that are kept for reuse between calls.
 * with_session takes the idle session for a host, port, user and login kind out of the pool, or
 * logs in through connect_imap, probes it with a NOOP, runs the work and puts the session back
 * only on success. While work runs, the session belongs to that call alone, so the pool's lock is
 * not held during network traffic. The pool and the time limits are shared by the whole process,
 * each behind its own lock.
 */
#include "email/imap_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>

#include "app/network.h"
#include "common/guarded.h"
#include "mime/reader.h"

namespace halm::email {

namespace {

using Session = std::unique_ptr<PooledSession>;

// The pool: one idle session per key, created on first use, never cleared.
Guarded<std::map<std::string, Session>>& session_pool() {
  // Allocated and not deleted, so no destructor closes sessions during static teardown at exit.
  static auto* pool = new Guarded<std::map<std::string, Session>>();
  return *pool;
}

std::mutex timeouts_mu;
// Callers hold timeouts_mu; the reference must not outlive that lock, which is why the public
// accessors copy.
ImapTimeouts& timeouts_slot() {
  static ImapTimeouts t;
  return t;
}

// A random key of this process: a pooled session is reused only for the
// secret it logged in with, and the secret itself is never kept.
const std::array<unsigned char, 32>& mac_key() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    // Without random bytes the key would stay all zero, so the process stops instead.
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

// Covers only the secret in use, token or password; user and login kind are already part of the
// pool key.
std::array<unsigned char, 32> secret_mac(const ImapLogin& login) {
  const std::string& secret = login.xoauth2 ? login.accessToken : login.pass;
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), mac_key().data(), static_cast<int>(mac_key().size()),
       reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data(), &len);
  return out;
}

// Compares in constant time, so the duration does not tell how many leading bytes matched.
bool same_mac(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr std::string_view kPoolPoisoned = "pool lock: poisoned lock: another task failed inside";

// Accepts an empty session and leaves s null, which with_session relies on to decide whether to
// connect.
void close_session(Session& s) {
  if (s && s->client) s->client->close();
  s.reset();
}

}  // namespace

ImapLogin login_of(const ImapConnArgs& a) {
  ImapLogin l;
  l.user = a.user;
  l.pass = a.pass;
  l.accessToken = a.accessToken.value_or("");
  l.xoauth2 = a.xoauth2();
  return l;
}

// Host "h", port 993 and user "u" with a password give "h:993:u:basic". The secret stays out, so a
// changed password finds the old session and the MAC check rejects it.
std::string pool_key(std::string_view host, std::uint16_t port, const ImapLogin& login) {
  std::string k(host);
  k += ":" + std::to_string(port) + ":";
  k.append(login.user);
  k += login.xoauth2 ? ":xoauth2" : ":basic";
  return k;
}

ImapTimeouts imap_timeouts() {
  std::lock_guard lk(timeouts_mu);
  return timeouts_slot();
}

void set_imap_timeouts(const ImapTimeouts& t) {
  std::lock_guard lk(timeouts_mu);
  timeouts_slot() = t;
}

std::expected<std::unique_ptr<PooledSession>, std::string> connect_imap(const std::string& host, std::uint16_t port,
                                                                         const ImapLogin& login,
                                                                         const ConnectTexts& texts) {
  const ImapTimeouts limits = imap_timeouts();
  auto client = ImapClient::connect(host, port, limits.net, limits.command);
  if (!client) {
    // A TLS configuration error is passed on without the connect prefix.
    if (client.error().kind == NetError::Kind::TlsConfig) return std::unexpected(client.error().text);
    return std::unexpected(std::string(texts.connect) + client.error().text);
  }
  if (login.xoauth2) {
    if (auto r = (*client)->authenticate_xoauth2(login.user, login.accessToken); !r)
      return std::unexpected(std::string(texts.xoauth2) + r.error());  // the client closes as it goes
  } else {
    if (auto r = (*client)->login(login.user, login.pass); !r)
      return std::unexpected(std::string(texts.login) + r.error());
  }
  auto s = std::make_unique<PooledSession>();
  s->client = std::move(*client);
  // Recorded only after login succeeded, so the MAC stands for a secret the server accepted.
  s->mac = secret_mac(login);
  return s;
}

// The precheck runs once, before any connection, but the work may run twice: it must tolerate
// being repeated after a failure partway through.
std::expected<std::string, std::string> with_session(const std::string& host, std::uint16_t port,
                                                     const ImapLogin& login, const SessionWork& work,
                                                     const SessionPrecheck& precheck) {
  if (network::network_mode() == network::NetworkMode::Offline) return std::unexpected(std::string(kOfflineFetch));
  if (precheck) {
    if (auto p = precheck(); !p) return std::unexpected(std::move(p.error()));
  }
  const std::string key = pool_key(host, port, login);
  const auto mac = secret_mac(login);
  const ImapTimeouts limits = imap_timeouts();
  auto& pool = session_pool();

  for (int attempt = 0; attempt < 2; ++attempt) {
    Session s;
    // Taking the session out under the lock means two calls with the same key never share one; the
    // second finds nothing and logs in itself.
    auto taken = pool.with([&](std::map<std::string, Session>& m) {
      auto it = m.find(key);
      if (it == m.end()) return;
      s = std::move(it->second);
      m.erase(it);
    });
    if (!taken) return std::unexpected(std::string(kPoolPoisoned));
    if (s && !same_mac(s->mac, mac)) close_session(s);  // another secret: log in anew

    const bool reused = s != nullptr;
    if (!s) {
      auto fresh = connect_imap(host, port, login);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      s = std::move(*fresh);
    }

    // A reused session gets its own limit for the probe; the normal one is restored before the
    // work runs.
    if (reused) s->client->set_io_timeout(limits.reuse_noop);
    auto noop = s->client->noop();
    s->client->set_io_timeout(limits.net.io);
    if (!noop) {
      // A pooled session that does not answer has gone stale: a new one is
      // tried. A new session that runs out a time limit is the server's way.
      const bool stale = reused || !s->client->timed_out();
      // Closing resets s, so the timeout state has to be read first.
      close_session(s);
      if (attempt == 0 && stale) continue;
      if (!stale) return std::unexpected("session NOOP: " + noop.error());
      return std::unexpected("session NOOP failed twice");
    }

    auto r = work(*s);
    if (r) {
      Session older;
      auto put = pool.with([&](std::map<std::string, Session>& m) {
        auto& slot = m[key];
        // Another call may have returned a session for this key meanwhile. The newer one takes the
        // slot and the older is closed after the lock is released.
        older = std::move(slot);
        slot = std::move(s);
      });
      close_session(older);
      if (!put) {
        close_session(s);
        return std::unexpected(std::string(kPoolPoisoned));
      }
      return r;
    }
    // A server that ran out a time limit once would run it out again: the
    // retry is for sessions that failed otherwise, and would double the wait.
    const bool timed_out = s->client->timed_out();
    // Logout is a courtesy on a connection that still works; its result does not matter as the
    // session is dropped either way.
    if (!s->client->broken()) (void)s->client->logout();
    close_session(s);
    if (attempt == 1 || timed_out) return std::unexpected(std::move(r.error()));
  }
  return std::unexpected("session NOOP failed twice");  // not reached
}

// Asking again for the open folder sends no command and returns the UIDVALIDITY remembered from
// its SELECT. Both fields change only after a SELECT succeeds.
std::expected<std::uint32_t, std::string> select_if_needed(PooledSession& s, std::string_view folder) {
  if (s.selected == folder) return s.selected_uid_validity;
  auto r = s.client->select(folder);
  if (!r) return std::unexpected("IMAP select: " + r.error());
  s.selected = std::string(folder);
  s.selected_uid_validity = r->uid_validity;
  return r->uid_validity;
}

std::string decode_header_text(std::string_view raw) { return mime::decode_header_line_value(raw); }

// Gives 0 or 1, as a key has one slot; a session out on work is not counted.
std::size_t pooled_session_count(std::string_view key) {
  std::size_t n = 0;
  (void)session_pool().with([&](std::map<std::string, Session>& m) { n = m.count(std::string(key)); });
  return n;
}

}  // namespace halm::email
