// Pooled, authenticated IMAP sessions: one idle session per server and
// account between commands, taken out, checked with NOOP, used, and returned
// (or logged out and replaced when the work fails).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "email/imap_client.h"

namespace halm::email {

// The six connection arguments of every IMAP command (smtp_send takes the same).
struct ImapConnArgs {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
  std::optional<std::string> authType;
  std::optional<std::string> accessToken;
  // authType is "xoauth2", byte for byte.
  bool xoauth2() const { return authType && *authType == "xoauth2"; }
};

struct ImapLogin {
  std::string user;
  std::string pass;
  std::string accessToken;
  bool xoauth2 = false;
};

// XOAUTH2 exactly when authType is "xoauth2" (byte for byte).
ImapLogin login_of(const ImapConnArgs& a);

// host ":" port ":" user ":" ("xoauth2" | "basic"); no secret in it.
std::string pool_key(std::string_view host, std::uint16_t port, const ImapLogin& login);

struct PooledSession {
  std::unique_ptr<ImapClient> client;
  std::string selected;                 // last folder selected successfully
  std::uint32_t selected_uid_validity = 0;  // its UIDVALIDITY
  std::array<unsigned char, 32> mac{};  // keyed hash of the secret it logged in with
};

// Limits of the IMAP exchanges: connecting, each read or write, the NOOP that
// checks a pooled session before reuse, and each whole command.
struct ImapTimeouts {
  Timeouts net;
  std::chrono::milliseconds reuse_noop{10000};
  CommandLimits command;
};
ImapTimeouts imap_timeouts();
// Replaces the limits for the rest of the process (tests shorten them).
void set_imap_timeouts(const ImapTimeouts& t);

// The prefixes a failed step is reported with.
struct ConnectTexts {
  std::string_view connect = "IMAP connect: ";
  std::string_view xoauth2 = "IMAP XOAUTH2 auth: ";
  std::string_view login = "IMAP login: ";
};

// Connects over TLS, reads the greeting and authenticates. A TLS
// configuration that cannot be built is reported without prefix.
std::expected<std::unique_ptr<PooledSession>, std::string> connect_imap(const std::string& host, std::uint16_t port,
                                                                         const ImapLogin& login,
                                                                         const ConnectTexts& texts = {});

using SessionWork = std::function<std::expected<std::string, std::string>(PooledSession&)>;
// Checks that need no session (a malformed UID) and fail without one.
using SessionPrecheck = std::function<std::expected<void, std::string>()>;

// The pooled procedure: Offline refusal, a pooled (same secret) or new
// session, NOOP, the work, and back to the pool; a failed work is logged out
// and runs once more on another session.
std::expected<std::string, std::string> with_session(const std::string& host, std::uint16_t port,
                                                     const ImapLogin& login, const SessionWork& work,
                                                     const SessionPrecheck& precheck = {});

// SELECT unless the session has the folder selected already; answers the
// folder's UIDVALIDITY.
std::expected<std::uint32_t, std::string> select_if_needed(PooledSession& s, std::string_view folder);

// An envelope text (subject, display name) decoded like a header value.
std::string decode_header_text(std::string_view raw);

// Idle sessions in the pool under `key` (0 or 1).
std::size_t pooled_session_count(std::string_view key);

inline constexpr std::string_view kOfflineFetch =
    "offline: inbox sync is disabled in Offline mode — switch to Online (the mode pill) to fetch mail.";

}  // namespace halm::email
