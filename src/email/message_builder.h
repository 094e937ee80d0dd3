// The outgoing message builder: mailboxes, header text, content types, bodies
// and the rendered bytes (CRLF lines of at most 998 bytes).
//
// Nothing taken from the caller can start a header line of its own: mailboxes
// refuse CR, LF, NUL and stray angle brackets (they reach MAIL FROM and RCPT
// TO), header text is folded and encoded, content types are parsed and
// written back from their parts, and file names are quoted or RFC 2231 encoded.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halm::email::msg {

// The address parser's texts.
inline constexpr std::string_view kMissingParts = "Missing domain or user";
inline constexpr std::string_view kUnbalanced = "Unbalanced angle bracket";
inline constexpr std::string_view kInvalidUser = "Invalid email user";
inline constexpr std::string_view kInvalidDomain = "Invalid email domain";
inline constexpr std::string_view kInvalidInput = "Invalid input";
inline constexpr std::string_view kNoRecipient = "missing destination address, invalid envelope";

struct Mailbox {
  std::optional<std::string> name;
  std::string user;
  std::string domain;
  std::string address() const { return user + "@" + domain; }
};

// "Ann <ann@example.com>", "\"Doe, J\" <j@example.com>" or "ann@example.com".
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

struct ContentType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted
  std::string essence() const { return type + "/" + subtype; }
  // type/subtype; name=value (quoted when not a token)
  std::string render() const;
};
// RFC 2045 syntax: type "/" subtype *(";" name "=" (token | quoted-string)).
std::expected<ContentType, std::string> parse_content_type(std::string_view text);

// "Subject: " + value as unstructured text: words at spaces, words that hold
// controls or non-ASCII (or are too long for a line) as RFC 2047 encoded
// words (UTF-8, base64), folded near 78 columns. Ends with CR LF.
std::string unstructured_header(std::string_view name, std::string_view value);
// "To: a <x@y>, ..." folded between mailboxes. Ends with CR LF.
std::string address_header(std::string_view name, const std::vector<Mailbox>& boxes);
// "Tue, 07 Jan 2025 09:05:03 +0000" (C locale, UTC).
std::string rfc5322_date(std::time_t t);
// A file name as a Content-Type / Content-Disposition parameter: quoted when
// it is short printable ASCII, else RFC 2231 (UTF-8, percent-encoded, in
// continuations). Starts with "; ".
std::string filename_param(std::string_view param, std::string_view filename);

// A body part: a text with its content type, or bytes to attach.
struct TextPart {
  std::string text;
  std::string content_type;  // "text/plain; charset=utf-8"
};
struct AttachmentPart {
  std::string filename;
  std::string bytes;
  ContentType type;
};

struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
};
struct Rendered {
  Envelope envelope;
  std::string message_id;  // "<random@the From domain>", as in its Message-ID header
  std::string bytes;       // the whole message, CR LF line ends
};

class MessageBuilder {
 public:
  void from(Mailbox m) { from_ = std::move(m); }
  void subject(std::string s) { subject_ = std::move(s); }
  void to(Mailbox m) { to_.push_back(std::move(m)); }
  void cc(Mailbox m) { cc_.push_back(std::move(m)); }
  void bcc(Mailbox m) { bcc_.push_back(std::move(m)); }
  // An unstructured header (In-Reply-To, References, X-Halm-Agent).
  void header(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }
  void single(TextPart body) { body_ = std::move(body); }
  void attach(AttachmentPart a) { attachments_.push_back(std::move(a)); }

  // Date (when none was set: `now`), a Message-ID of its own on the From
  // address's domain, the framing headers, the envelope (From; To, Cc, Bcc),
  // no Bcc header. Fails without a recipient.
  std::expected<Rendered, std::string> finish(std::time_t now) const;

 private:
  std::optional<Mailbox> from_;
  std::optional<std::string> subject_;
  std::vector<Mailbox> to_, cc_, bcc_;
  std::vector<std::pair<std::string, std::string>> headers_;
  TextPart body_{"", "text/plain; charset=utf-8"};
  std::vector<AttachmentPart> attachments_;
};

// Transfer encodings used for parts.
std::string quoted_printable(std::string_view text);
std::string base64_lines(std::string_view bytes);

}  // namespace halm::email::msg
