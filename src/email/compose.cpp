/*
 * Turns the fields of a mail form into a rendered message, delivers it over SMTP and can then file
 * a copy and flag the answered original over IMAP. smtp_send runs these steps in a fixed order and
 * carries one loss list through them into the receipt. Up to and including delivery a failure is
 * an error; after delivery it becomes a loss entry, because the message is already out. Delivery
 * and filing are passed in as functions, so either can be replaced without changing the sequence.
 */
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
  // The last piece is handled before the loop ends, so a list without commas works and an empty
  // list succeeds with no recipient. A piece that cannot be parsed fails the whole list; pieces
  // before it are already in the builder, which compose_message then abandons.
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

// A line break inside a header value would end that header and begin another, so callers refuse
// such values instead of altering them.
bool has_cr_or_lf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

void insert_agent_header(msg::MessageBuilder& b, std::string value) { b.header("X-Halm-Agent", std::move(value)); }

std::expected<msg::Rendered, std::string> compose_message(const ComposeInput& in, mime::LossList& loss,
                                                          std::time_t now) {
  msg::MessageBuilder b;
  auto from = msg::parse_mailbox(in.from);
  if (!from) return std::unexpected("Invalid from: " + from.error());
  const std::string_view name = text::trim(in.fromName);
  if (has_cr_or_lf(name)) return std::unexpected("from name contains CR/LF — refused");
  // A name already present in the address wins over fromName. The line break check above applies
  // even when fromName is then not used.
  if (!name.empty() && (!from->name || from->name->empty())) from->name = std::string(name);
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

  // HTML wins whenever it is not empty. With "<p>Hi</p>" and "Hi" the HTML is sent and a 2-byte
  // text is noted as dropped; with both empty the message has an empty plain text body.
  const bool html = !in.bodyHtml.empty();
  if (html && !in.bodyText.empty()) {
    note(loss, mime::feature::kSendAlternative, mime::kDropped,
         fmt::format("html-xor-plain: the {}-byte text/plain alternative was discarded — the message ships HTML "
                     "only, never multipart/alternative",
                     in.bodyText.size()));
  }
  b.single(msg::TextPart{html ? in.bodyHtml : in.bodyText,
                         html ? "text/html; charset=utf-8" : "text/plain; charset=utf-8"});

  // Without attachments only the error prefix differs from the ending further down.
  if (in.attachments.empty()) {
    auto done = b.finish(now);
    if (!done) return std::unexpected("Build message: " + done.error());
    return done;
  }
  // One bad attachment refuses the whole message, so nothing is sent with a part silently missing.
  // An odd MIME type is milder: it is noted and the bytes still go out.
  for (const auto& a : in.attachments) {
    if (has_cr_or_lf(a.filename) || has_cr_or_lf(a.mimeType))
      return std::unexpected("attachment filename/mime contains CR/LF — refused");
    auto bytes = base64::decode(a.contentBase64);
    if (!bytes) return std::unexpected(fmt::format("attachment '{}' base64 decode: {}", a.filename, bytes.error()));
    // Trimming, lower case and the prefix test let " Text/Calendar; method=REQUEST" match as well.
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

// The recipients come from the envelope made with the message, not from reading the header text
// again.
Deliver smtp_transport() {
  return [](const SmtpServer& server, const msg::Envelope& env, const std::string& bytes) {
    return smtp_deliver(server, env.sender, env.recipients, bytes);
  };
}

namespace {

// The login kind selects the secret. In the token case a missing token becomes an empty secret;
// the password is not tried in its place.
SmtpServer smtp_server_of(const ImapConnArgs& a) {
  SmtpServer server;
  server.host = a.host;
  server.port = a.port;
  server.user = a.user;
  server.xoauth2 = a.xoauth2();
  server.secret = server.xoauth2 ? a.accessToken.value_or("") : a.pass;
  return server;
}

// Failures in the Prepare stage are named by port: 465 gives "SMTP relay: ", another port such as
// 587 gives "SMTP starttls: ". Later stages use the caller's prefix, which tells a login test from
// a send.
std::string smtp_error_text(const ImapConnArgs& a, const SmtpError& e, std::string_view prefix) {
  if (e.stage == SmtpError::Stage::Prepare) return (a.port == 465 ? "SMTP relay: " : "SMTP starttls: ") + e.text;
  return std::string(prefix) + e.text;
}

}  // namespace

// Logs in with the same server settings as a real send, but composes and delivers nothing.
std::expected<std::string, std::string> smtp_test_login(const ImapConnArgs& a) {
  if (auto r = smtp_check_login(smtp_server_of(a)); !r) return std::unexpected(smtp_error_text(a, r.error(), "SMTP: "));
  return std::string("ok");
}

// Goes by the attribute the server reports, ignoring case, and takes the first match in listing
// order. A folder merely called "Sent" without the attribute is not chosen.
std::optional<std::string> sent_folder_of(const std::vector<imap::ListEntry>& folders) {
  for (const auto& f : folders)
    for (const auto& a : f.attributes)
      if (text::iequals_ascii(a, "\\Sent")) return f.name;
  return std::nullopt;
}

FileSent imap_filing() {
  return [](const SentCopy& c, const std::string& bytes) {
    Filed out;
    // The fields are matched by position, so this order must follow the declaration order of
    // ImapConnArgs.
    ImapConnArgs a{c.host, c.port, c.user, c.pass, c.authType, c.accessToken};
    // The append and the flag are separate steps: a failed flag keeps the copy, and neither undoes the send.
    auto done = with_session(a.host, a.port, login_of(a), [&](PooledSession& s) -> std::expected<std::string, std::string> {
      // Clearing the result first keeps errors of an earlier run out of the answer, should the
      // session run this body again.
      out = Filed{};
      std::string folder = text::trim(c.sentFolder.value_or("")).empty() ? "" : std::string(text::trim(*c.sentFolder));
      if (folder.empty()) {
        // The folder list is requested only when the account names no Sent folder.
        auto listed = s.client->list("", "*");
        if (!listed) return std::unexpected("IMAP list: " + listed.error());
        auto sent = sent_folder_of(*listed);
        if (!sent) out.copy_error = "the server marks no folder as Sent — name one in the account's settings";
        else folder = *sent;
      }
      if (!folder.empty()) {
        if (auto r = s.client->append(folder, "(\\Seen)", bytes); !r) {
          // A lost connection is returned as a failure of the session, since the flag could not be
          // set on it either. A refusal on a working connection is only recorded, and the flag is
          // still tried.
          if (s.client->broken()) return std::unexpected("IMAP append: " + r.error());
          out.copy_error = fmt::format("IMAP append to '{}': {}", folder, r.error());
        }
      }
      const std::string uid = c.answeredUid.value_or("");
      if (!uid.empty()) {
        // IMAP also accepts sets such as "1:*" here, which would flag many messages, so the uid
        // must be a single number. The folder has to be selected before the store, because a uid
        // has meaning only within the selected folder.
        if (!imap::valid_single_uid(uid)) out.answered_error = "invalid UID (one message number expected)";
        else if (auto sel = select_if_needed(s, c.answeredFolder.value_or("INBOX")); !sel)
          out.answered_error = sel.error();
        else if (auto r = s.client->uid_store(uid, "+FLAGS (\\Answered)"); !r)
          out.answered_error = "IMAP store: " + r.error();
      }
      return std::string("ok");
    });
    if (!done) {
      // Errors recorded earlier are kept, and the session's error fills only the gaps. After a
      // failed login both fields carry the same text, the second one only if an answered message
      // was named.
      out.copy_error = out.copy_error.value_or(done.error());
      if (c.answeredUid && !c.answeredUid->empty()) out.answered_error = out.answered_error.value_or(done.error());
    }
    return out;
  };
}

std::expected<std::string, std::string> smtp_send(const SendRequest& req, const Deliver& deliver, const FileSent& file) {
  // The check comes before composing, so offline mode neither decodes attachments nor contacts a
  // server.
  if (network::network_mode() == network::NetworkMode::Offline) return std::unexpected(std::string(kOfflineSend));
  mime::LossList loss;
  auto rendered = compose_message(req.message, loss, std::time(nullptr));
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  const ImapConnArgs& a = req.server;
  // This is the last step that can fail the command. Reporting a later problem as an error would
  // make a delivered message look unsent and invite sending it twice.
  if (auto sent = deliver(smtp_server_of(a), rendered->envelope, rendered->bytes); !sent)
    return std::unexpected(smtp_error_text(a, sent.error(), "SMTP send: "));
  if (req.copy) {
    // The filed copy is the same bytes that were delivered, not a second rendering.
    const Filed filed = file(*req.copy, rendered->bytes);
    if (filed.copy_error)
      note(loss, mime::feature::kSendSentCopy, mime::kDropped,
           "the message was sent but no copy was filed in Sent: " + *filed.copy_error);
    if (filed.answered_error)
      note(loss, mime::feature::kSendAnswered, mime::kDropped,
           "the message was sent but the one it answers was not marked answered: " + *filed.answered_error);
  }
  std::string out;
  // The receipt takes over the loss list, so this must come after the last note.
  mime::write_json(out, mime::SendReceipt{rendered->message_id, std::move(loss)});
  return out;
}

}  // namespace halm::email
