// The IMAP client: one TLS connection, one command at a time.
//
// Every argument that comes from outside (user names, passwords, folder
// names, UID sets) is checked or quoted here; an argument that cannot be sent
// safely is refused before anything goes on the wire. Error texts come from
// the server's answer or from the connection, never from the lines we sent,
// so a refused LOGIN or AUTHENTICATE never shows its credentials.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/imap_wire.h"
#include "email/tls.h"

namespace halm::email {

// What one command (the greeting and an authentication count as one) may
// take from the server: its whole exchange, however the bytes trickle in,
// and all it buffers. Past either the command fails and the connection is
// left broken, so a pooled session is dropped rather than reused mid-answer.
struct CommandLimits {
  std::chrono::milliseconds deadline{300000};
  std::size_t bytes = imap::kMaxCommandBytes;
};

class ImapClient {
 public:
  // TLS from the first byte, then the greeting. Errors: NetError kinds
  // (TlsConfig for a configuration that cannot be built).
  static std::expected<std::unique_ptr<ImapClient>, NetError> connect(const std::string& host, std::uint16_t port,
                                                                      const Timeouts& t,
                                                                      const CommandLimits& limits = {});
  ~ImapClient();

  std::expected<void, std::string> login(std::string_view user, std::string_view pass);
  // SASL XOAUTH2 with the initial answer built from user and token. A second
  // challenge (the server's error report) is answered with an empty line; a
  // third fails.
  std::expected<void, std::string> authenticate_xoauth2(std::string_view user, std::string_view token);
  std::expected<void, std::string> noop();
  // The folder's message count from the EXISTS answer (0 when none came) and
  // its UIDVALIDITY (0 when the server sent none).
  struct Selected {
    std::uint32_t exists = 0;
    std::uint32_t uid_validity = 0;
  };
  std::expected<Selected, std::string> select(std::string_view folder);
  // `criteria` goes out as given; it must hold no CR, LF or NUL.
  std::expected<std::vector<std::uint32_t>, std::string> uid_search(std::string_view criteria);
  // Sequence numbers / UIDs, checked against the sequence-set grammar.
  std::expected<std::vector<imap::FetchItem>, std::string> fetch(std::string_view set, std::string_view items);
  std::expected<std::vector<imap::FetchItem>, std::string> uid_fetch(std::string_view set, std::string_view items);
  std::expected<void, std::string> uid_store(std::string_view set, std::string_view change);
  // Files `message` (CR LF lines) in `folder` with the flags `flags` ("(\\Seen)"), sent as a literal.
  std::expected<void, std::string> append(std::string_view folder, std::string_view flags, std::string_view message);
  std::expected<std::vector<imap::ListEntry>, std::string> list(std::string_view reference, std::string_view pattern);
  std::expected<void, std::string> logout();

  void set_io_timeout(std::chrono::milliseconds t) { conn_->set_io_timeout(t); }
  std::chrono::milliseconds io_timeout() const { return conn_->io_timeout(); }
  // Closes without LOGOUT.
  void close() { conn_->close(); }
  // The connection failed mid-exchange and cannot carry another command.
  bool broken() const { return broken_; }
  // A read or write ran out of time (the command's deadline or a read limit).
  bool timed_out() const { return timed_out_; }

  // The XOAUTH2 initial answer: base64 of "user=" U 0x01 "auth=Bearer " T 0x01 0x01.
  static std::string xoauth2_answer(std::string_view user, std::string_view token);

 private:
  ImapClient(std::unique_ptr<Conn> c, const CommandLimits& limits);

  // Opens one command's deadline and byte budget; closing it lifts the deadline.
  class CommandScope {
   public:
    explicit CommandScope(ImapClient& c);
    ~CommandScope();
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

   private:
    ImapClient& c_;
  };
  std::string over_budget_text() const;

  // One command: its pieces (literals sent synchronously), then every
  // response until the tagged completion. Untagged responses are returned.
  std::expected<std::vector<imap::Response>, std::string> run(const std::vector<imap::Arg>& pieces);
  std::expected<imap::Response, std::string> read_response();
  // Reads to the server's next answer for `tag`: a continuation request or
  // the tagged OK (NO and BAD are errors); untagged responses are kept.
  enum class Answer { Continuation, Done };
  std::expected<Answer, std::string> await_answer(const std::string& tag, std::vector<imap::Response>* untagged);
  std::expected<void, std::string> send(std::string_view bytes);
  std::string next_tag();
  std::string net_text(const NetError& e);
  std::expected<std::vector<imap::FetchItem>, std::string> fetch_items(std::vector<imap::Response> untagged);

  std::unique_ptr<Conn> conn_;
  CommandLimits limits_;
  std::size_t used_ = 0;  // bytes the current command has buffered
  LineReader reader_;
  std::uint32_t tag_ = 0;
  bool broken_ = false;
  bool timed_out_ = false;
  std::string bye_;  // text of an untagged BYE, if one came
};

}  // namespace halm::email
