// The mail reader: one raw message into recipients, bodies and attachments,
// with a loss list naming everything that is not carried faithfully.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/mime.h"

namespace halm::mime {

inline constexpr std::uint64_t kInlineCap = 5242880;  // bytes of one attachment carried inline

namespace feature {
inline constexpr std::string_view kRecipients = "email.read.headers.recipients";
inline constexpr std::string_view kDate = "email.read.headers.date";
inline constexpr std::string_view kCharsetFallback = "email.read.mime.charset-fallback";
inline constexpr std::string_view kFormatFlowed = "email.read.mime.format-flowed";
inline constexpr std::string_view kCalendar = "email.read.calendar.detect";
inline constexpr std::string_view kRelatedCid = "email.read.mime.related-cid";
inline constexpr std::string_view kNested = "email.read.mime.nested";
inline constexpr std::string_view kOversize = "email.read.attachments.oversize";
inline constexpr std::string_view kContent = "email.read.attachments.content";
inline constexpr std::string_view kThreadAssembly = "email.read.thread.assembly";
inline constexpr std::string_view kTextualPart = "email.read.mime.textual-part";
inline constexpr std::string_view kMessageRfc822 = "email.read.mime.message-rfc822";
inline constexpr std::string_view kSnippet = "email.read.snippet.decoded";
inline constexpr std::string_view kSendAlternative = "email.send.mime.alternative";
inline constexpr std::string_view kSendContentType = "email.send.attachments.content-type";
inline constexpr std::string_view kSendCalendar = "email.send.calendar.invite";
inline constexpr std::string_view kSendSentCopy = "email.send.sent-copy";
inline constexpr std::string_view kSendAnswered = "email.send.answered";
}  // namespace feature

inline constexpr std::string_view kDropped = "dropped";
inline constexpr std::string_view kDegraded = "degraded";

// The parser named in loss details.
inline constexpr std::string_view kParserName = "halm-mime";

struct LossEntry {
  std::string featureId;
  std::string action;
  std::string detail;
  bool operator==(const LossEntry&) const = default;
};
using LossList = std::vector<LossEntry>;

// Appends unless an equal entry is already in the list.
void add_loss(LossList& list, LossEntry entry);

struct MailAttachment {
  std::string filename;
  std::string mimeType;
  std::uint64_t size = 0;
  std::optional<std::string> contentId;
  std::string contentB64;
};

struct MailContent {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string bodyHtml;
  std::string bodyText;
  std::vector<MailAttachment> attachments;
};

struct MailMessage {
  std::string id;
  std::string messageId;
  std::string threadId;
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string date;
  std::string subject;
  std::string bodyHtml;
  std::string bodyText;
  std::vector<MailAttachment> attachments;
  LossList loss;
};

struct SendReceipt {
  std::optional<std::string> messageId;
  LossList loss;
};

using ParsedMessage = mime::ParsedMail;

// Hands the bytes to the MIME parser; its refusal comes back as "Parse: " and
// the parser's text.
std::expected<ParsedMessage, std::string> parse_message(std::string_view raw);

// Whether attachments carry their bytes (as contentB64, up to the inline cap)
// or only their size; a reader that never looks at the bytes skips encoding
// them. Everything else, the loss list included, is the same either way.
enum class AttachmentContent { Inline, SizeOnly };

// Recipients, the Date check, the body walk, the attachment walk and, when no
// attachment was found, report-archive sniffing; entries go to `loss` in that order.
MailContent extract_mail_content(const ParsedMessage& msg, LossList& loss,
                                 AttachmentContent content = AttachmentContent::Inline);

// parse_message followed by the extraction, into a message without envelope
// fields (the survey tool's view of the reader).
std::expected<MailMessage, std::string> read_message(std::string_view raw,
                                                     AttachmentContent content = AttachmentContent::Inline);

std::string default_attachment_name(std::string_view mime_type);
std::optional<MailAttachment> sniff_report_archive(std::string_view body,
                                                   AttachmentContent content = AttachmentContent::Inline);
std::string normalise_message_id(std::string_view raw);
// A header value built from raw bytes (an envelope field), decoded like a
// message header's value.
std::string decode_header_line_value(std::string_view raw);

// Compact JSON writers.
void write_json(std::string& out, const LossEntry& e);
void write_json(std::string& out, const MailAttachment& a);
void write_json(std::string& out, const MailMessage& m);
void write_json(std::string& out, const std::vector<MailMessage>& list);
void write_json(std::string& out, const SendReceipt& r);
// A loss list as it sits inside a larger JSON value, whose objects keep their
// keys in byte order: "action", "detail", "featureId".
void write_loss_list_sorted_keys(std::string& out, const LossList& list);

}  // namespace halm::mime
