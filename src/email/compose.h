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
  // The From display name, when `from` carries none ("Ann Müller": encoded as the header needs).
  std::string fromName;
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
  // Where the sent message is filed and which message it answers; none: not filed.
  std::optional<SentCopy> copy;
};

// Where the rendered message goes; the real one is smtp_deliver.
using Deliver = std::function<std::expected<void, SmtpError>(const SmtpServer&, const msg::Envelope&,
                                                             const std::string& bytes)>;
Deliver smtp_transport();

// Files a sent message over IMAP; answers what did not happen (empty: all of
// it did). The real one is imap_filing.
struct Filed {
  std::optional<std::string> copy_error;      // not appended to Sent
  std::optional<std::string> answered_error;  // the original not flagged \Answered
};
using FileSent = std::function<Filed(const SentCopy&, const std::string& bytes)>;
FileSent imap_filing();

// The folder a sent copy goes to: the one marked \Sent, else none.
std::optional<std::string> sent_folder_of(const std::vector<imap::ListEntry>& folders);

// The command: Offline refusal, composition, delivery, the Sent copy and the
// \Answered flag, the receipt's JSON.
std::expected<std::string, std::string> smtp_send(const SendRequest& req, const Deliver& deliver = smtp_transport(),
                                                  const FileSent& file = imap_filing());

// The SMTP half of "Test connection": "ok", or what the server or the connection said.
std::expected<std::string, std::string> smtp_test_login(const ImapConnArgs& a);

inline constexpr std::string_view kOfflineSend =
    "offline: sending is disabled in Offline mode — switch to Online (the mode pill) to send.";

}  // namespace halm::email
