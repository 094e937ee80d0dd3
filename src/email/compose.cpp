#include "email/compose.h"

#include <fmt/format.h>

#include "app/network.h"
#include "common/base64.h"
#include "common/text.h"

namespace halm::email {

namespace {

using mime::LossEntry;

void note(mime::LossList& loss, std::string_view id, std::string_view action, std::string detail) {
  mime::add_loss(loss, LossEntry{std::string(id), std::string(action), std::move(detail)});
}

// Splits at every "," (no quoting honoured), trims, skips empty pieces.
std::expected<void, std::string> add_list(std::string_view list, std::string_view label, msg::MessageBuilder& b,
                                          void (msg::MessageBuilder::*add)(msg::Mailbox)) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece =
        text::trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      auto m = msg::parse_mailbox(piece);
      if (!m) return std::unexpected(fmt::format("Invalid {} '{}': {}", label, piece, m.error()));
      (b.*add)(std::move(*m));
    }
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

bool has_cr_or_lf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

void insert_agent_header(msg::MessageBuilder& b, std::string value) { b.header("X-Halm-Agent", std::move(value)); }

std::expected<msg::Rendered, std::string> compose_message(const ComposeInput& in, mime::LossList& loss,
                                                          std::time_t now) {
  msg::MessageBuilder b;
  auto from = msg::parse_mailbox(in.from);
  if (!from) return std::unexpected("Invalid from: " + from.error());
  b.from(std::move(*from));
  b.subject(in.subject);
  if (auto r = add_list(in.to, "to", b, &msg::MessageBuilder::to); !r) return std::unexpected(std::move(r.error()));
  if (auto r = add_list(in.cc, "cc", b, &msg::MessageBuilder::cc); !r) return std::unexpected(std::move(r.error()));
  if (auto r = add_list(in.bcc, "bcc", b, &msg::MessageBuilder::bcc); !r) return std::unexpected(std::move(r.error()));
  if (!in.inReplyTo.empty()) b.header("In-Reply-To", in.inReplyTo);
  if (in.references) {
    const std::string_view refs = text::trim(*in.references);
    if (!refs.empty()) b.header("References", std::string(refs));
  }
  const std::string_view agent = text::trim(in.xHalmAgent);
  if (!agent.empty()) {
    if (has_cr_or_lf(agent)) return std::unexpected("x_halm_agent contains CR/LF — refused");
    insert_agent_header(b, std::string(agent));
  }

  const bool html = !in.bodyHtml.empty();
  if (html && !in.bodyText.empty()) {
    note(loss, mime::feature::kSendAlternative, mime::kDropped,
         fmt::format("html-xor-plain: the {}-byte text/plain alternative was discarded — the message ships HTML "
                     "only, never multipart/alternative",
                     in.bodyText.size()));
  }
  b.single(msg::TextPart{html ? in.bodyHtml : in.bodyText,
                         html ? "text/html; charset=utf-8" : "text/plain; charset=utf-8"});

  if (in.attachments.empty()) {
    auto done = b.finish(now);
    if (!done) return std::unexpected("Build message: " + done.error());
    return done;
  }
  for (const auto& a : in.attachments) {
    if (has_cr_or_lf(a.filename) || has_cr_or_lf(a.mimeType))
      return std::unexpected("attachment filename/mime contains CR/LF — refused");
    auto bytes = base64::decode(a.contentBase64);
    if (!bytes) return std::unexpected(fmt::format("attachment '{}' base64 decode: {}", a.filename, bytes.error()));
    if (text::ascii_lower(text::trim(a.mimeType)).rfind("text/calendar", 0) == 0) {
      note(loss, mime::feature::kSendCalendar, mime::kDegraded,
           fmt::format("attachment '{}' is text/calendar but is sent as an opaque attachment — the send path has no "
                       "calendar (RFC 5546) seat, so recipients' clients will not offer the invite",
                       a.filename));
    }
    auto type = msg::parse_content_type(a.mimeType);
    if (!type) {
      note(loss, mime::feature::kSendContentType, mime::kDegraded,
           fmt::format("attachment '{}': declared MIME type '{}' is unparseable and was coerced to "
                       "application/octet-stream",
                       a.filename, a.mimeType));
      type = msg::ContentType{"application", "octet-stream", {}};
    }
    b.attach(msg::AttachmentPart{a.filename, std::move(*bytes), std::move(*type)});
  }
  auto done = b.finish(now);
  if (!done) return std::unexpected("Build message (multipart): " + done.error());
  return done;
}

Deliver smtp_transport() {
  return [](const SmtpServer& server, const msg::Envelope& env, const std::string& bytes) {
    return smtp_deliver(server, env.sender, env.recipients, bytes);
  };
}

std::expected<std::string, std::string> smtp_send(const SendRequest& req, const Deliver& deliver) {
  if (network::network_mode() == network::NetworkMode::Offline) return std::unexpected(std::string(kOfflineSend));
  mime::LossList loss;
  auto rendered = compose_message(req.message, loss, std::time(nullptr));
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  const ImapConnArgs& a = req.server;
  SmtpServer server;
  server.host = a.host;
  server.port = a.port;
  server.user = a.user;
  server.xoauth2 = a.xoauth2();
  server.secret = server.xoauth2 ? a.accessToken.value_or("") : a.pass;
  if (auto sent = deliver(server, rendered->envelope, rendered->bytes); !sent) {
    if (sent.error().stage == SmtpError::Stage::Prepare)
      return std::unexpected((a.port == 465 ? "SMTP relay: " : "SMTP starttls: ") + sent.error().text);
    return std::unexpected("SMTP send: " + sent.error().text);
  }
  note(loss, mime::feature::kSendMessageId, mime::kDegraded,
       fmt::format("the wire message carries no Message-ID this app knows — {} stamps none, so the receipt cannot "
                   "name the message it reports as sent",
                   kSmtpClientName));
  std::string out;
  mime::write_json(out, mime::SendReceipt{std::nullopt, std::move(loss)});
  return out;
}

}  // namespace halm::email
