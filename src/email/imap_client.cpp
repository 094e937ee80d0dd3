/*
 * Runs IMAP commands as tagged exchanges over one TLS connection. The public commands check their
 * arguments and hand pieces to run, which sends them and reads through await_answer and
 * read_response until the tagged completion; the untagged responses are then parsed into results.
 * CommandScope gives each exchange its deadline and resets used_, the byte count that
 * read_response charges. Transport and size failures set broken_, after which run and
 * authenticate_xoauth2 refuse to start, while a NO or BAD answer leaves the connection usable.
 */
#include "email/imap_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "common/try.h"

namespace halm::email {

namespace {

using imap::Arg;
using imap::Response;

Arg plain(std::string text) { return Arg{std::move(text), false}; }

// The length 3 is needed because the literal holds a NUL; without it the view would end before
// that byte.
bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// reader_ is built from *conn_, so conn_ has to stay declared before it in the class.
ImapClient::ImapClient(std::unique_ptr<Conn> c, const CommandLimits& limits)
    : conn_(std::move(c)), limits_(limits), reader_(*conn_) {}

ImapClient::CommandScope::CommandScope(ImapClient& c) : c_(c) {
  c_.used_ = 0;
  const auto ms = c_.limits_.deadline.count();
  // The default of 300000 ms reads as "300 s", while 1500 ms stays "1500 ms".
  const std::string within = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
  c_.conn_->set_deadline(std::chrono::steady_clock::now() + c_.limits_.deadline,
                         "the server did not complete the command within " + within);
}

// Runs on every way out of a command, early error returns included, so an old deadline never
// reaches the next one.
ImapClient::CommandScope::~CommandScope() {
  c_.conn_->clear_deadline();
  c_.used_ = 0;
}

std::string ImapClient::over_budget_text() const {
  return fmt::format("the server sent more than {} bytes in answer to one command", limits_.bytes);
}

ImapClient::~ImapClient() {
  if (conn_) conn_->close();
}

std::expected<std::unique_ptr<ImapClient>, NetError> ImapClient::connect(const std::string& host, std::uint16_t port,
                                                                         const Timeouts& t,
                                                                         const CommandLimits& limits) {
  // Dialled before the client is allocated: HALM_TRY's early return from
  // inside a new-expression would leak the allocation.
  auto conn = HALM_TRY(Conn::dial_tls(host, port, t));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ImapClient> c(new ImapClient(std::move(conn), limits));
  // Declared after c, so on an early return it ends before the client is destroyed. It refers to
  // the client object rather than the pointer, so moving c out on success does not disturb it.
  CommandScope scope(*c);
  const std::string greeting = HALM_TRY(c->reader_.line(std::min(imap::kMaxLineBytes, limits.bytes)));
  const std::string_view g = greeting;
  // substr shortens on a short greeting instead of throwing, so the comparison simply fails. A BYE
  // greeting is refused here as well.
  if (!text::iequals_ascii(g.substr(0, 4), "* OK") && !text::iequals_ascii(g.substr(0, 9), "* PREAUTH")) {
    std::string what = greeting.size() > 200 ? greeting.substr(0, 200) : greeting;
    return std::unexpected(NetError{NetError::Kind::Io, "unexpected greeting: " + what});
  }
  return c;
}

// Four digits are a minimum width: the first tag is A0001, and number 10000 gives A10000.
std::string ImapClient::next_tag() { return fmt::format("A{:04}", ++tag_); }

// Does more than word the error: it also marks the connection broken, so transport failures during
// a command have to pass through here. If the server said BYE before closing, its reason replaces
// the bare error text.
std::string ImapClient::net_text(const NetError& e) {
  broken_ = true;
  if (e.kind == NetError::Kind::Timeout) timed_out_ = true;
  if (e.kind == NetError::Kind::Closed && !bye_.empty()) return "server closed the connection: " + bye_;
  return e.text;
}

std::expected<void, std::string> ImapClient::send(std::string_view bytes) {
  if (auto w = conn_->write_all(bytes); !w) return std::unexpected(net_text(w.error()));
  return {};
}

// Reads one response, which may span several lines. A line ending in {5} announces five raw bytes,
// after which the text goes on: such a response yields two text pieces and one literal. On success
// there is one more text piece than there are literals, so text[0] exists. used_ keeps growing
// over all responses of the same command.
std::expected<Response, std::string> ImapClient::read_response() {
  Response r;
  std::size_t text_bytes = 0;
  auto over_budget = [&]() -> std::unexpected<std::string> {
    broken_ = true;  // the rest of the answer is still on the wire
    return std::unexpected(over_budget_text());
  };
  // The flat charge per response makes a flood of tiny answers use up the budget too.
  if (used_ + imap::kKeptResponseCost > limits_.bytes) return over_budget();
  used_ += imap::kKeptResponseCost;
  for (;;) {
    // What the text pieces of one response may hold together, literals aside.
    const auto text_too_long = [&]() -> std::unexpected<std::string> {
      broken_ = true;
      return std::unexpected(
          r.text.empty() ? fmt::format("response line longer than {} bytes", imap::kMaxLineBytes)
                         : fmt::format("response text longer than {} bytes over its {} lines between literals "
                                       "(their contents aside)",
                                       imap::kMaxLineBytes, r.text.size() + 1));
    };
    // The limit covers all text pieces of the response together, so splitting a long answer with
    // literals does not get more room. Past this check at least one byte is left for the next
    // line.
    if (text_bytes >= imap::kMaxLineBytes) return text_too_long();
    const std::size_t piece_cost = imap::kept_text_cost(0);
    // The fixed cost of a piece is charged before reading, so budget_left is what the line's own
    // bytes may use.
    if (used_ + piece_cost > limits_.bytes) return over_budget();
    used_ += piece_cost;
    const std::size_t line_left = imap::kMaxLineBytes - text_bytes;
    const std::size_t budget_left = limits_.bytes - used_;
    auto line = reader_.line(std::min(line_left, budget_left));
    if (!line) {
      // The reader's overlong-line error is known only by how its text starts, so this prefix must
      // match the reader's wording. Whichever limit was smaller decides which error is reported.
      if (line.error().kind == NetError::Kind::Io && line.error().text.rfind("response line longer than", 0) == 0)
        return budget_left < line_left ? over_budget() : text_too_long();
      return std::unexpected(net_text(line.error()));
    }
    text_bytes += line->size();
    // The line's own chunk, beyond the slot charged above.
    const std::size_t kept = imap::kept_text_cost(line->size()) - piece_cost;
    // Compared by subtraction: used_ never exceeds the limit at this point, so the difference
    // cannot wrap, whereas a sum could.
    if (kept > limits_.bytes - used_) return over_budget();
    used_ += kept;
    auto lit = imap::trailing_literal(*line);
    r.text.push_back(std::move(*line));
    if (!lit) return r;
    if (*lit > imap::kMaxLiteralBytes) {
      broken_ = true;  // the stream is mid-literal: nothing else can be read from it
      return std::unexpected(
          fmt::format("server announced a literal of {} bytes, over the limit of {}", *lit, imap::kMaxLiteralBytes));
    }
    const std::size_t literal_cost = imap::kept_text_cost(static_cast<std::size_t>(*lit));
    // The announced size is charged before the read, so an oversized literal is refused without
    // being buffered.
    if (literal_cost > limits_.bytes - used_) return over_budget();
    used_ += literal_cost;
    auto bytes = reader_.bytes(static_cast<std::size_t>(*lit));
    if (!bytes) return std::unexpected(net_text(bytes.error()));
    r.literals.push_back(std::move(*bytes));
  }
}

std::expected<ImapClient::Answer, std::string> ImapClient::await_answer(const std::string& tag,
                                                                        std::vector<Response>* untagged) {
  for (;;) {
    Response r = HALM_TRY(read_response());
    // Tested before the words are split, since a continuation request carries no tag.
    if (r.text[0].rfind("+", 0) == 0) return Answer::Continuation;
    auto words = imap::head_words(r, 2);
    if (!words.empty() && words[0] == "*") {
      // The BYE text is kept for net_text, which reports it if the connection then closes.
      if (words.size() > 1 && text::iequals_ascii(words[1], "BYE")) bye_ = imap::text_after_words(r, 2);
      // Without a list to fill, as during authentication, untagged responses are read and dropped.
      if (untagged) untagged->push_back(std::move(r));
      continue;
    }
    if (words.empty() || words[0] != tag) continue;  // a stale answer of another command
    const std::string status = words.size() > 1 ? words[1] : "";
    const std::string text = imap::text_after_words(r, 2);
    if (text::iequals_ascii(status, "OK")) return Answer::Done;
    // NO and BAD end the exchange in full, with nothing left to read for this tag, so broken_ is
    // not set.
    if (text::iequals_ascii(status, "NO")) return std::unexpected("server answered NO: " + text);
    if (text::iequals_ascii(status, "BAD")) return std::unexpected("server answered BAD: " + text);
    return std::unexpected("unreadable completion: " + status);
  }
}

// Plain pieces are gathered into one buffer, and a literal flushes it. Appending a 300-byte
// message sends a line ending in {300}, waits for the server's "+", then sends the 300 bytes and
// the closing CR LF.
std::expected<std::vector<Response>, std::string> ImapClient::run(const std::vector<Arg>& pieces) {
  if (broken_) return std::unexpected("connection is no longer usable");
  CommandScope scope(*this);
  const std::string tag = next_tag();
  std::vector<Response> untagged;
  std::string out = tag + " ";
  for (const Arg& p : pieces) {
    if (!p.literal) {
      out += p.text;
      continue;
    }
    // Doubled braces print as single ones, so a size of 300 comes out as {300}.
    out += fmt::format("{{{}}}\r\n", p.text.size());
    HALM_TRY_VOID(send(out));
    out.clear();
    if (HALM_TRY(await_answer(tag, &untagged)) != Answer::Continuation) return std::unexpected("server completed the command before its literal was sent");
    // The literal opens the next buffer, so text pieces after it, or the final CR LF, follow its
    // last byte directly.
    out = p.text;
  }
  out += "\r\n";
  HALM_TRY_VOID(send(out));
  for (;;) {  // a continuation here is not ours to answer: skipped
    if (HALM_TRY(await_answer(tag, &untagged)) == Answer::Done) return untagged;
  }
}

// Both arguments are converted before run is called, so a password that cannot be sent stops the
// login before the user name goes out.
std::expected<void, std::string> ImapClient::login(std::string_view user, std::string_view pass) {
  auto u = imap::astring_arg(user);
  if (!u) return std::unexpected("user name: " + u.error());
  auto p = imap::astring_arg(pass);
  if (!p) return std::unexpected("password: " + p.error());
  HALM_TRY_VOID(run({plain("LOGIN "), *u, plain(" "), *p}));
  return {};
}

std::string ImapClient::xoauth2_answer(std::string_view user, std::string_view token) {
  std::string raw = "user=";
  raw.append(user);
  // Pushed on its own because in "\x01auth" the hex escape would take in the a as well and give
  // the single byte 0x1A.
  raw.push_back('\x01');
  raw += "auth=Bearer ";
  raw.append(token);
  raw += "\x01\x01";
  return base64::encode(raw);
}

// Does not use run, because the token answers a continuation request and is not a literal
// announced by size. A refused token surfaces as the NO error from await_answer.
std::expected<void, std::string> ImapClient::authenticate_xoauth2(std::string_view user, std::string_view token) {
  if (broken_) return std::unexpected("connection is no longer usable");
  CommandScope scope(*this);
  const std::string tag = next_tag();
  HALM_TRY_VOID(send(tag + " AUTHENTICATE XOAUTH2\r\n"));
  for (int challenges = 1;; ++challenges) {
    if (HALM_TRY(await_answer(tag, nullptr)) == Answer::Done) return {};
    if (challenges == 1) {
      HALM_TRY_VOID(send(xoauth2_answer(user, token) + "\r\n"));
    } else if (challenges == 2) {
      // The server's error report arrives as a second challenge; an empty
      // answer lets it finish with NO.
      HALM_TRY_VOID(send("\r\n"));
    } else {
      // The server is still waiting for a line, so another command would be taken as an answer to
      // its challenge.
      broken_ = true;
      return std::unexpected("server kept asking after the token was refused");
    }
  }
}

std::expected<void, std::string> ImapClient::noop() {
  HALM_TRY_VOID(run({plain("NOOP")}));
  return {};
}

std::expected<ImapClient::Selected, std::string> ImapClient::select(std::string_view folder) {
  auto f = imap::astring_arg(folder);
  if (!f) return std::unexpected("folder name: " + f.error());
  Selected out;
  for (const auto& resp : HALM_TRY(run({plain("SELECT "), *f}))) {
    // If the server repeats an answer, the last value wins.
    if (auto e = imap::read_exists(resp)) out.exists = *e;
    if (auto v = imap::read_uid_validity(resp)) out.uid_validity = *v;
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> ImapClient::uid_search(std::string_view criteria) {
  // A line break would end the command early, and the server would read the rest as a new one.
  if (has_line_break_or_nul(criteria)) return std::unexpected("search criteria hold a CR, LF or NUL byte");
  std::vector<std::uint32_t> out;
  for (const auto& resp : HALM_TRY(run({plain("UID SEARCH " + std::string(criteria))}))) {
    auto s = imap::read_search(resp);
    // An empty optional means the response is not a SEARCH answer and is passed over; the expected
    // inside it tells whether a SEARCH answer could be parsed. fetch_items and list read their
    // results the same way.
    if (!s) continue;
    if (!*s) return std::unexpected(std::move(s->error()));
    // Several SEARCH answers are joined in the order received, with duplicates kept; callers sort
    // and filter them.
    out.insert(out.end(), (*s)->begin(), (*s)->end());
  }
  return out;
}

std::expected<std::vector<imap::FetchItem>, std::string> ImapClient::fetch_items(std::vector<Response> untagged) {
  std::vector<imap::FetchItem> out;
  for (const auto& resp : untagged) {
    auto f = imap::read_fetch(resp);
    if (!f) continue;
    if (!*f) return std::unexpected(std::move(f->error()));
    out.push_back(std::move(**f));
  }
  return out;
}

std::expected<std::vector<imap::FetchItem>, std::string> ImapClient::fetch(std::string_view set, std::string_view items) {
  if (!imap::valid_sequence_set(set)) return std::unexpected("invalid message set");
  return fetch_items(HALM_TRY(run({plain("FETCH " + std::string(set) + " " + std::string(items))})));
}

std::expected<std::vector<imap::FetchItem>, std::string> ImapClient::uid_fetch(std::string_view set,
                                                                               std::string_view items) {
  if (!imap::valid_sequence_set(set)) return std::unexpected("invalid UID set");
  return fetch_items(HALM_TRY(run({plain("UID FETCH " + std::string(set) + " " + std::string(items))})));
}

std::expected<void, std::string> ImapClient::uid_store(std::string_view set, std::string_view change) {
  if (!imap::valid_sequence_set(set)) return std::unexpected("invalid UID set");
  HALM_TRY_VOID(run({plain("UID STORE " + std::string(set) + " " + std::string(change))}));
  return {};
}

std::expected<void, std::string> ImapClient::append(std::string_view folder, std::string_view flags,
                                                   std::string_view message) {
  auto f = imap::astring_arg(folder);
  if (!f) return std::unexpected("folder name: " + f.error());
  // The flags go out unquoted, because quoting would turn the list into a string, so bytes that
  // would break the line are refused instead.
  if (has_line_break_or_nul(flags)) return std::unexpected("flags hold a CR, LF or NUL byte");
  // As a literal, the message may hold line breaks and quotes without any escaping.
  HALM_TRY_VOID(run({plain("APPEND "), *f, plain(" " + std::string(flags) + " "), Arg{std::string(message), true}}));
  return {};
}

std::expected<std::vector<imap::ListEntry>, std::string> ImapClient::list(std::string_view reference,
                                                                          std::string_view pattern) {
  auto ref = imap::astring_arg(reference);
  if (!ref) return std::unexpected("reference: " + ref.error());
  std::vector<imap::ListEntry> out;
  for (const auto& resp : HALM_TRY(run({plain("LIST "), *ref, plain(" " + std::string(pattern))}))) {
    auto e = imap::read_list(resp);
    if (!e) continue;
    if (!*e) return std::unexpected(std::move(e->error()));
    out.push_back(std::move(**e));
  }
  return out;
}

std::expected<void, std::string> ImapClient::logout() {
  auto r = run({plain("LOGOUT")});
  // The result is held back until the connection is closed and marked broken, so a failed LOGOUT
  // ends the session as well.
  conn_->close();
  broken_ = true;
  HALM_TRY_VOID(std::move(r));
  return {};
}

}  // namespace halm::email
