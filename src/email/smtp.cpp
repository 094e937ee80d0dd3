/*
 * Delivers one message over SMTP, or only checks that a login works. Both start with open_session,
 * which connects, reads the greeting, sends EHLO, makes sure TLS is on and then authenticates, so
 * credentials are written only once the connection is encrypted. Session owns the connection and
 * its line reader and works in lockstep: a command goes out, then its whole reply is read before
 * the next. Errors carry a stage: Prepare for a TLS configuration problem, Send for the rest.
 */
#include "email/smtp.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"

namespace halm::email {

namespace {

// Together these two limits bound what a server can make a single reply occupy.
constexpr std::size_t kMaxReplyLine = 65536;
constexpr std::size_t kMaxReplyLines = 1000;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code and separator
  // Joins the code and the non-empty lines with spaces for error texts: code 550 with the lines
  // "No such user" and "" gives "550 No such user".
  std::string text() const {
    std::string out = std::to_string(code);
    for (const auto& l : lines)
      if (!l.empty()) out += " " + l;
    return out;
  }
};

using Fail = std::unexpected<SmtpError>;
Fail send_error(std::string text) { return Fail(SmtpError{SmtpError::Stage::Send, std::move(text)}); }

class Session {
 public:
  explicit Session(std::unique_ptr<Conn> c) : conn_(std::move(c)), reader_(std::make_unique<LineReader>(*conn_)) {}

  // Collects a reply of one or more lines: "250-a" followed by "250 b" gives code 250 and the
  // lines "a" and "b". A bare "250" counts as a final line with empty text.
  std::expected<Reply, SmtpError> reply() {
    Reply r;
    for (std::size_t n = 0; n < kMaxReplyLines; ++n) {
      auto line = reader_->line(kMaxReplyLine);
      if (!line) return send_error(line.error().text);
      // The digit check also keeps std::stoi below from throwing on a malformed line.
      if (line->size() < 3 || !std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return send_error("unreadable server reply");
      const int code = std::stoi(line->substr(0, 3));
      // Each line of a multi-line reply has to repeat the first line's code.
      if (n > 0 && code != r.code) return send_error("unreadable server reply");
      r.code = code;
      const char sep = line->size() > 3 ? (*line)[3] : ' ';
      r.lines.push_back(line->size() > 4 ? line->substr(4) : "");
      if (sep != '-') return r;
    }
    return send_error("server reply too long");
  }

  // Sends the bytes unchanged; the caller supplies the CR LF.
  std::expected<void, SmtpError> write(std::string_view bytes) {
    if (auto w = conn_->write_all(bytes); !w) return send_error(w.error().text);
    return {};
  }

  // Sends one command line and reads the reply; `shown` names the command in
  // an error (never its arguments, which may be credentials).
  std::expected<Reply, SmtpError> command(std::string_view line, std::string_view shown, std::initializer_list<int> ok) {
    if (auto w = write(std::string(line) + "\r\n"); !w) return std::unexpected(std::move(w.error()));
    auto r = reply();
    if (!r) return r;
    // A code outside ok becomes an error carrying the server's text. RCPT TO, for example, passes
    // with 250 or 251 and fails with 550.
    if (std::find(ok.begin(), ok.end(), r->code) == ok.end())
      return send_error(fmt::format("{} refused: {}", shown, r->text()));
    return r;
  }

  std::expected<void, SmtpError> start_tls(const std::string& host) {
    // Bytes that arrived before the handshake would be read as if they came
    // over TLS: a classic injection, so they end the session instead.
    if (reader_->has_buffered()) return send_error("server sent data ahead of the TLS handshake");
    if (auto t = conn_->start_tls(host); !t) {
      // A configuration problem is local and not the server's answer, hence the different stage.
      if (t.error().kind == NetError::Kind::TlsConfig)
        return Fail(SmtpError{SmtpError::Stage::Prepare, t.error().text});
      return send_error(t.error().text);
    }
    // The new reader starts the encrypted stream with an empty buffer.
    reader_ = std::make_unique<LineReader>(*conn_);
    return {};
  }

  bool secure() const { return conn_->secure(); }

 private:
  // reader_ refers to *conn_, so conn_ is declared first and destroyed last. Holding it by pointer
  // keeps that reference valid when a Session is moved.
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<LineReader> reader_;
};

// auth_line is kept apart from mechanisms so that a server without AUTH gets a different error
// from one whose mechanisms don't match.
struct Capabilities {
  bool starttls = false;
  bool auth_line = false;
  std::vector<std::string> mechanisms;
};

Capabilities capabilities(const Reply& ehlo) {
  Capabilities c;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string l = text::ascii_lower(ehlo.lines[i]);
    if (l == "starttls") c.starttls = true;
    // Takes both "AUTH PLAIN LOGIN" and the older "AUTH=PLAIN" spelling. Position 5 is just past
    // the separator, so the first example yields "plain" and "login"; repeated spaces add no empty
    // names.
    if (l.rfind("auth", 0) == 0 && l.size() > 4 && (l[4] == ' ' || l[4] == '=')) {
      c.auth_line = true;
      std::size_t pos = 5;
      while (pos < l.size()) {
        std::size_t sp = l.find(' ', pos);
        if (sp == std::string::npos) sp = l.size();
        if (sp > pos) c.mechanisms.push_back(l.substr(pos, sp - pos));
        pos = sp + 1;
      }
    }
  }
  return c;
}

// Picks the first wanted mechanism the server lists, so PLAIN wins over LOGIN when both are
// offered. With xoauth2 set there is no fallback to a password mechanism, since the secret is then
// a token.
std::expected<void, SmtpError> authenticate(Session& s, const SmtpServer& server, const Capabilities& caps) {
  if (!caps.auth_line) return send_error("the server offers no authentication; nothing was sent");
  const std::vector<std::string> wanted = server.xoauth2 ? std::vector<std::string>{"xoauth2"}
                                                         : std::vector<std::string>{"plain", "login"};
  std::string mech;
  for (const auto& w : wanted) {
    if (std::find(caps.mechanisms.begin(), caps.mechanisms.end(), w) != caps.mechanisms.end()) {
      mech = w;
      break;
    }
  }
  if (mech.empty())
    return send_error(std::string("the server offers none of the mechanisms ") + (server.xoauth2 ? "XOAUTH2" : "PLAIN, LOGIN"));
  auto auth_failed = [](const Reply& r) { return send_error("authentication failed: " + r.text()); };
  if (mech == "plain") {
    // PLAIN takes an authorization identity, the user and the password, separated by NULs. The
    // identity is left empty, so "ann" with "pw" makes seven bytes, starting with a NUL.
    std::string raw;
    raw.push_back('\0');
    raw += server.user;
    raw.push_back('\0');
    raw += server.secret;
    if (auto w = s.write("AUTH PLAIN " + base64::encode(raw) + "\r\n"); !w) return w;
    auto r = s.reply();
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->code != 235) return auth_failed(*r);
    return {};
  }
  if (mech == "login") {
    if (auto w = s.write("AUTH LOGIN\r\n"); !w) return w;
    // The server asks twice with 334, first for the user and then for the password. The prompt
    // texts are not examined; only the order counts.
    for (const std::string* part : {&server.user, &server.secret}) {
      auto r = s.reply();
      if (!r) return std::unexpected(std::move(r.error()));
      if (r->code != 334) return auth_failed(*r);
      if (auto w = s.write(base64::encode(*part) + "\r\n"); !w) return w;
    }
    auto r = s.reply();
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->code != 235) return auth_failed(*r);
    return {};
  }
  // XOAUTH2: the initial response carries the token; a challenge back means refusal.
  std::string raw = "user=" + server.user + "\x01" + "auth=Bearer " + server.secret + "\x01\x01";
  // In raw, "\x01" and "auth" must stay separate literals: joined, the hex escape would take the
  // "a" as another digit.
  if (auto w = s.write("AUTH XOAUTH2 " + base64::encode(raw) + "\r\n"); !w) return w;
  auto r = s.reply();
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->code == 334) return send_error("authentication failed: the server answered the token with a challenge");
  if (r->code != 235) return auth_failed(*r);
  return {};
}

}  // namespace

// Doubles a dot at the start of a line, because a line holding a single dot ends the message.
// ".\r\nHi" becomes "..\r\nHi\r\n.\r\n".
std::string dot_stuff(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 8);
  bool line_start = true;
  for (char c : data) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  // CR LF is added only when missing, so a message that already ends with it gains no blank line.
  // Empty data becomes "\r\n.\r\n".
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string ehlo_name() {
  char buf[256] = {};
  // The last byte stays zero, as gethostname need not terminate a name it cuts short.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "[127.0.0.1]";
  const std::string_view h(buf);
  const bool plain = std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  return plain ? std::string(h) : "[127.0.0.1]";
}

namespace {

// Greeting, EHLO, TLS (implicit on 465, else required STARTTLS) and authentication.
std::expected<Session, SmtpError> open_session(const SmtpServer& server, const Timeouts& t) {
  // Checked before dialling, so a bad TLS configuration is reported without contacting the server.
  if (auto ok = tls_config_check(); !ok) return Fail(SmtpError{SmtpError::Stage::Prepare, ok.error().text});
  const bool implicit = server.port == 465;
  auto conn = implicit ? Conn::dial_tls(server.host, server.port, t) : Conn::dial(server.host, server.port, t);
  if (!conn) {
    const auto stage = conn.error().kind == NetError::Kind::TlsConfig ? SmtpError::Stage::Prepare : SmtpError::Stage::Send;
    return Fail(SmtpError{stage, conn.error().text});
  }
  Session s(std::move(*conn));
  auto greeting = s.reply();
  if (!greeting) return std::unexpected(std::move(greeting.error()));
  if (greeting->code != 220) return send_error("server greeting refused: " + greeting->text());

  const std::string ehlo = "EHLO " + ehlo_name();
  auto hello = s.command(ehlo, "EHLO", {250});
  if (!hello) return std::unexpected(std::move(hello.error()));
  if (!s.secure()) {
    if (!capabilities(*hello).starttls) return send_error("the server does not offer STARTTLS; nothing was sent");
    if (auto r = s.command("STARTTLS", "STARTTLS", {220}); !r) return std::unexpected(std::move(r.error()));
    if (auto r = s.start_tls(server.host); !r) return std::unexpected(std::move(r.error()));
    // What the server announced before TLS no longer counts; its AUTH list may differ now, so EHLO
    // is sent again and only this reply reaches authenticate.
    hello = s.command(ehlo, "EHLO", {250});
    if (!hello) return std::unexpected(std::move(hello.error()));
  }
  if (auto a = authenticate(s, server, capabilities(*hello)); !a) return std::unexpected(std::move(a.error()));
  return s;
}

}  // namespace

std::expected<void, SmtpError> smtp_check_login(const SmtpServer& server, const Timeouts& t) {
  auto s = open_session(server, t);
  if (!s) return std::unexpected(std::move(s.error()));
  (void)s->command("QUIT", "QUIT", {221});
  // The login has already been accepted here, so the outcome of QUIT doesn't matter.
  return {};
}

// Addresses go into the command lines as given, so they must hold no CR, LF or angle brackets. The
// first refused recipient ends the delivery before DATA, so no one receives the message.
std::expected<void, SmtpError> smtp_deliver(const SmtpServer& server, std::string_view sender,
                                            const std::vector<std::string>& recipients, std::string_view data,
                                            const Timeouts& t) {
  auto opened = open_session(server, t);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Session& s = *opened;
  if (auto r = s.command("MAIL FROM:<" + std::string(sender) + ">", "MAIL FROM", {250}); !r)
    return std::unexpected(std::move(r.error()));
  for (const auto& rcpt : recipients)
    if (auto r = s.command("RCPT TO:<" + rcpt + ">", "RCPT TO", {250, 251}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = s.command("DATA", "DATA", {354}); !r) return std::unexpected(std::move(r.error()));
  if (auto w = s.write(dot_stuff(data)); !w) return w;
  // This reply is the server's acceptance of the message. If the connection drops before it
  // arrives, the error can't tell whether the message was taken.
  auto done = s.reply();
  if (!done) return std::unexpected(std::move(done.error()));
  if (done->code != 250) return send_error("message refused: " + done->text());
  (void)s.command("QUIT", "QUIT", {221});
  return {};
}

}  // namespace halm::email
