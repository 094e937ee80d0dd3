// Composing and sending one message: smtp_send's steps around the builder
// and the SMTP client, with the sending side's loss list.
#pragma once

#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "email/imap_session.h"
#include "email/message_builder.h"
#include "email/records.h"
#include "email/smtp.h"
#include "mime/reader.h"

namespace halm::email {

struct ComposeInput {
  std::string from;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string bodyHtml;
  std::string bodyText;
  std::string inReplyTo;
  std::optional<std::string> references;
  std::string xHalmAgent;
  std::vector<EmailAttachmentIn> attachments;
};

// The message composed and rendered (with its envelope), or the error text.
std::expected<msg::Rendered, std::string> compose_message(const ComposeInput& in, mime::LossList& loss,
                                                          std::time_t now);

// Adds one X-Halm-Agent header.
void insert_agent_header(msg::MessageBuilder& b, std::string value);

struct SendRequest {
  ImapConnArgs server;  // the same six arguments as the IMAP commands
  ComposeInput message;
};

// Where the rendered message goes; the real one is smtp_deliver.
using Deliver = std::function<std::expected<void, SmtpError>(const SmtpServer&, const msg::Envelope&,
                                                             const std::string& bytes)>;
Deliver smtp_transport();

// The command: Offline refusal, composition, delivery, the receipt's JSON.
std::expected<std::string, std::string> smtp_send(const SendRequest& req, const Deliver& deliver = smtp_transport());

inline constexpr std::string_view kOfflineSend =
    "offline: sending is disabled in Offline mode — switch to Online (the mode pill) to send.";

}  // namespace halm::email
