// A fetched message as the page reads it: the reader's content plus the
// envelope fields the server sent beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "email/imap_wire.h"
#include "mime/reader.h"

namespace halm::email {

// `uid` becomes id and threadId; the envelope (when there is one) gives
// messageId, subject, date and from; the rest is the reader's extraction run
// with `loss`, which the record then carries.
mime::MailMessage assemble_mail_message(std::string uid, const std::optional<imap::Envelope>& envelope,
                                        const mime::ParsedMessage& msg, mime::LossList loss);

}  // namespace halm::email
