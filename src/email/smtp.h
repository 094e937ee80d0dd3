// The SMTP submission client: one connection per message, implicit TLS on
// port 465 and required STARTTLS on every other port, authentication always
// (a server that offers none is refused before MAIL FROM), then one mail
// transaction. Nothing it sends is written anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "email/tls.h"

namespace halm::email {

struct SmtpServer {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string secret;  // password, or access token under XOAUTH2
  bool xoauth2 = false;
};

struct SmtpError {
  enum class Stage { Prepare, Send };
  Stage stage = Stage::Send;
  std::string text;
};

// Delivers `data` (a rendered message, CR LF lines) from `sender` to each of
// `recipients`. Prepare: the TLS settings could not be built; Send: anything
// from connecting to the end of the transaction.
// 60 seconds to connect and for each read and each write.
inline constexpr Timeouts kSmtpTimeouts{std::chrono::seconds(60), std::chrono::seconds(60)};
std::expected<void, SmtpError> smtp_deliver(const SmtpServer& server, std::string_view sender,
                                            const std::vector<std::string>& recipients, std::string_view data,
                                            const Timeouts& t = kSmtpTimeouts);

// Connects, secures and authenticates as a send would, then quits: whether
// this server takes these credentials. Sends no mail.
std::expected<void, SmtpError> smtp_check_login(const SmtpServer& server, const Timeouts& t = kSmtpTimeouts);

// The DATA section: dot-stuffed, ending in CR LF "." CR LF.
std::string dot_stuff(std::string_view data);
// The name sent with EHLO: the machine's host name, or "[127.0.0.1]".
std::string ehlo_name();

}  // namespace halm::email
