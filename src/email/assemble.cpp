/*
 * Merges what the server said about a message with what the parser found in it: identity and
 * header fields come from the envelope, recipients, bodies and attachments from the parsed
 * content. Without an envelope the header fields keep their defaults.
 */
#include "email/assemble.h"

#include <fmt/format.h>

#include "common/text.h"
#include "email/imap_session.h"

namespace halm::email {

mime::MailMessage assemble_mail_message(std::string uid, const std::optional<imap::Envelope>& envelope,
                                        const mime::ParsedMessage& msg, mime::LossList loss) {
  mime::MailMessage m;
  // The uid is copied here and moved on the next line, so these two must keep their order.
  m.id = uid;
  m.threadId = std::move(uid);
  if (envelope) {
    if (envelope->message_id) m.messageId = mime::normalise_message_id(*envelope->message_id);
    if (envelope->subject) m.subject = decode_header_text(*envelope->subject);
    if (envelope->date) m.date = text::lossy_utf8(*envelope->date);
    // Only the first From address is used.
    if (!envelope->from.empty()) {
      const imap::Address& a = envelope->from.front();
      const std::string mailbox = text::lossy_utf8(a.mailbox.value_or(""));
      const std::string host = text::lossy_utf8(a.host.value_or(""));
      if (a.name) m.from = fmt::format("{} <{}@{}>", decode_header_text(*a.name), mailbox, host);
      else m.from = fmt::format("{}@{}", mailbox, host);
    }
  }
  // This runs before loss is moved into the record below.
  mime::MailContent c = mime::extract_mail_content(msg, loss);
  m.to = std::move(c.to);
  m.cc = std::move(c.cc);
  m.bodyHtml = std::move(c.bodyHtml);
  m.bodyText = std::move(c.bodyText);
  m.attachments = std::move(c.attachments);
  m.loss = std::move(loss);
  return m;
}

}  // namespace halm::email
