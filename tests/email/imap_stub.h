// A scripted IMAP server over TLS on 127.0.0.1 (a free port), for what a real
// server will not do on demand: drop a pooled connection, stay silent, send
// odd FETCH answers, a huge literal or endless challenges.
//
// Every connection is served on its own thread: the greeting, then each
// command goes to the test's handler first and to a plain default second
// (LOGIN checks the password, NOOP, SELECT answers `exists`, LOGOUT).
// Each command is recorded as "<connection>:<VERB>" for the test to compare.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halm::email::test {

class StubConn {
 public:
  StubConn(SSL* ssl, int index) : ssl_(ssl), index_(index) {}
  int index() const { return index_; }

  // False once the client has gone away.
  bool send(const std::string& text) { return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0; }
  // One line without CR LF; false when the peer went away.
  bool read_line(std::string& out) {
    out.clear();
    for (;;) {
      if (pos_ < buf_.size()) {
        const std::size_t lf = buf_.find('\n', pos_);
        if (lf != std::string::npos) {
          out = buf_.substr(pos_, lf - pos_);
          if (!out.empty() && out.back() == '\r') out.pop_back();
          pos_ = lf + 1;
          return true;
        }
      }
      char chunk[4096];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.erase(0, pos_);
      pos_ = 0;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool read_bytes(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (pos_ < buf_.size()) {
        const std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
        out.append(buf_, pos_, take);
        pos_ += take;
        continue;
      }
      char chunk[4096];
      const int n2 = SSL_read(ssl_, chunk, sizeof chunk);
      if (n2 <= 0) return false;
      buf_.assign(chunk, static_cast<std::size_t>(n2));
      pos_ = 0;
    }
    return true;
  }
  // Ends the connection from the server's side.
  void drop() { dropped_ = true; }
  bool dropped() const { return dropped_; }

 private:
  SSL* ssl_;
  int index_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool dropped_ = false;
};

struct StubCmd {
  std::string tag;
  std::string verb;  // upper case; "UID FETCH" for UID commands
  std::string args;  // the rest of the line, literals spliced in
  std::vector<std::string> literals;
};

class ImapStub {
 public:
  // Answers true when it handled the command.
  using Handler = std::function<bool(StubConn&, const StubCmd&)>;

  ImapStub(const std::string& cert, const std::string& key) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that went away is no reason to end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ImapStub() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  void set_handler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  // The greeting is sent unless the stub is told to stay silent.
  void silent_greeting(bool s) { silent_greeting_ = s; }
  void set_password(std::string p) {
    std::lock_guard lk(mu_);
    password_ = std::move(p);
  }
  void set_exists(int n) { exists_ = n; }

  int connections() const { return connections_.load(); }
  // "1:LOGIN 1:NOOP 1:SELECT ..." in arrival order.
  std::string trace() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& t : trace_) out += (out.empty() ? "" : " ") + t;
    return out;
  }
  std::vector<StubCmd> commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }
  // The server name (SNI) each accepted handshake carried, "" for none.
  std::vector<std::string> server_names() {
    std::lock_guard lk(mu_);
    return server_names_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    trace_.clear();
    commands_.clear();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int index = ++connections_;
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  void serve(int fd, int index) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lk(mu_);
        server_names_.push_back(sni ? sni : "");
      }
      StubConn c(ssl, index);
      if (!silent_greeting_) c.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2] stub ready\r\n");
      std::string line;
      while (!c.dropped() && c.read_line(line)) {
        StubCmd cmd;
        if (!parse(c, line, cmd)) break;
        Handler h;
        {
          std::lock_guard lk(mu_);
          trace_.push_back(std::to_string(index) + ":" + cmd.verb);
          commands_.push_back(cmd);
          h = handler_;
        }
        if (h && h(c, cmd)) continue;
        if (!fallback(c, cmd)) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
  }

  // Splits a command line, reading synchronizing literals as they come.
  static bool parse(StubConn& c, std::string line, StubCmd& cmd) {
    std::string full;
    for (;;) {
      if (line.size() > 2 && line.back() == '}') {
        const std::size_t open = line.rfind('{');
        const std::size_t n = std::stoul(line.substr(open + 1, line.size() - open - 2));
        c.send("+ go ahead\r\n");
        std::string lit;
        if (!c.read_bytes(n, lit)) return false;
        cmd.literals.push_back(lit);
        full += line.substr(0, open) + "<lit>";
        if (!c.read_line(line)) return false;
        continue;
      }
      full += line;
      break;
    }
    const std::size_t sp = full.find(' ');
    cmd.tag = full.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : full.substr(sp + 1);
    std::size_t sp2 = rest.find(' ');
    std::string verb = rest.substr(0, sp2);
    rest = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    for (char& ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (verb == "UID") {
      sp2 = rest.find(' ');
      std::string sub = rest.substr(0, sp2);
      for (char& ch : sub) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      verb += " " + sub;
      rest = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    }
    cmd.verb = verb;
    cmd.args = rest;
    return true;
  }

  bool fallback(StubConn& c, const StubCmd& cmd) {
    const std::string& t = cmd.tag;
    if (cmd.verb == "LOGIN") {
      std::string pass;
      {
        std::lock_guard lk(mu_);
        pass = password_;
      }
      const std::size_t sp = cmd.args.rfind(' ');
      std::string given = cmd.args.substr(sp + 1);
      if (given.size() >= 2 && given.front() == '"') given = given.substr(1, given.size() - 2);
      if (given == "<lit>" && !cmd.literals.empty()) given = cmd.literals.back();
      c.send(t + (given == pass ? " OK logged in\r\n" : " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"));
    } else if (cmd.verb == "NOOP") {
      c.send(t + " OK NOOP done\r\n");
    } else if (cmd.verb == "SELECT") {
      c.send("* " + std::to_string(exists_.load()) + " EXISTS\r\n" + t + " OK [READ-WRITE] selected\r\n");
    } else if (cmd.verb == "LOGOUT") {
      c.send("* BYE bye\r\n" + t + " OK logged out\r\n");
      return false;
    } else if (cmd.verb == "UID STORE") {
      c.send(t + " OK stored\r\n");
    } else if (cmd.verb == "UID SEARCH") {
      c.send("* SEARCH\r\n" + t + " OK searched\r\n");
    } else {
      c.send(t + " BAD unknown command\r\n");
    }
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_greeting_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> exists_{0};
  std::mutex mu_;
  Handler handler_;
  std::string password_ = "secret";
  std::vector<std::string> trace_;
  std::vector<StubCmd> commands_;
  std::vector<std::string> server_names_;
};

}  // namespace halm::email::test
