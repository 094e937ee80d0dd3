// The mail peers of an end-to-end test: tests/tools/mail_peers_runner.py
// (a test CA, a private Dovecot on imaps, the aiosmtpd peer, an https image
// host), started as a child that runs until its standard input closes (this
// object's end).
// doveadm seeds and reads the mailboxes; Python's email parses what the SMTP
// peer received.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process.h"
#include "support/webdriver.h"

extern char** environ;

namespace halm::testing {

class MailPeers {
 public:
  // `users`: "name:password" logins of Dovecot.
  explicit MailPeers(const std::vector<std::string>& users) : dir_("halm-mail-peers") {
    std::vector<std::string> args = {"/usr/bin/python3", runner(), "--dir", dir_.path().string()};
    for (const auto& u : users) args.insert(args.end(), {"--user", u});
    PipedChild c = spawn_piped(args);
    if (c.pid < 0) throw std::runtime_error("could not start the mail peers");
    pid_ = c.pid;
    stdin_ = c.in;
    const std::string line = first_line(c.out);
    if (c.out) std::fclose(c.out);
    if (line.empty()) throw std::runtime_error("the mail peers did not start");
    info_ = nlohmann::json::parse(line);
  }
  ~MailPeers() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int st = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(50'000);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, WNOHANG);
    }
  }
  MailPeers(const MailPeers&) = delete;
  MailPeers& operator=(const MailPeers&) = delete;

  int imap_port() const { return info_["imap"].get<int>(); }
  int smtp_port() const { return info_["smtp"].get<int>(); }
  // The test CA: the program trusts it through SSL_CERT_FILE.
  std::string ca() const { return info_["ca"].get<std::string>(); }
  // The peers' own certificate (localhost and 127.0.0.1), signed by the test CA.
  std::string cert() const { return info_["cert"].get<std::string>(); }
  // The https image host on 127.0.0.1: any path answers a 1x1 PNG; the paths asked for, one a line.
  int image_port() const { return info_["images"].get<int>(); }
  std::string image_requests() const { return read_file(info_["imageLog"].get<std::string>()); }
  std::string dovecot_log() const { return read_file(info_["doveLog"].get<std::string>()); }
  // What IMAP clients sent Dovecot, every session's lines in one text (Dovecot's rawlog "*.in" files).
  std::string imap_client_lines() const {
    const std::filesystem::path logs = std::filesystem::path(info_["doveLog"].get<std::string>()).parent_path() / "rawlog";
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec))
      if (e.path().extension() == ".in") out += read_file(e.path());
    return out;
  }

  // doveadm with this Dovecot's configuration; answers its output.
  std::string doveadm(const std::string& args, const std::string& stdin_file = "") const {
    int st = 0;
    std::string cmd = "doveadm -c " + shell_quote(info_["doveconf"].get<std::string>()) + " " + args;
    if (!stdin_file.empty()) cmd += " < " + shell_quote(stdin_file);
    return run_capture(cmd + " 2>&1", &st);
  }
  void create(const std::string& user, const std::string& box) const { doveadm("mailbox create -u " + shell_quote(user) + " " + shell_quote(box)); }
  void remove(const std::string& user, const std::string& box) const { doveadm("mailbox delete -u " + shell_quote(user) + " " + shell_quote(box)); }
  void save(const std::string& user, const std::string& box, const std::string& raw) {
    const auto f = dir_.path() / ("msg-" + std::to_string(++saved_) + ".eml");
    write_file(f, raw);
    doveadm("save -u " + shell_quote(user) + " -m " + shell_quote(box), f.string());
  }
  std::vector<int> uids(const std::string& user, const std::string& box) const {
    std::vector<int> out;
    const std::string text = doveadm("fetch -u " + shell_quote(user) + " uid mailbox " + shell_quote(box) + " all");
    std::size_t at = 0;
    while ((at = text.find("uid: ", at)) != std::string::npos) out.push_back(std::stoi(text.substr(at += 5)));
    return out;
  }
  std::string flags(const std::string& user, const std::string& box, int uid) const {
    return doveadm("fetch -u " + shell_quote(user) + " flags mailbox " + shell_quote(box) + " uid " + std::to_string(uid));
  }
  // What the SMTP peer received, parsed by Python's email:
  // [{rcpts, headers, text, html, alternative: [part types], attachments: [{filename, type, sha256, b64}]}].
  nlohmann::json sent() const {
    int st = 0;
    const std::string out = run_capture("/usr/bin/python3 " + shell_quote(runner()) + " --parse " + shell_quote(info_["smtpLog"].get<std::string>()) + " 2>&1", &st);
    try {
      return nlohmann::json::parse(out);
    } catch (...) {
      return nlohmann::json::array();
    }
  }

 private:
  static std::string runner() { return std::string(HALM_SOURCE_DIR) + "/tests/tools/mail_peers_runner.py"; }
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int saved_ = 0;
  nlohmann::json info_;
};

// Makes these peers the page's active mail account (IMAP as `user`, SMTP through the peer);
// answers whether the page took it.
inline bool add_mail_account(Session& s, const MailPeers& peers, const std::string& user, const std::string& pass) {
  s.script("window.__mailAccountDone = false; window.__halmTest.mailAddAccount(arguments[0]).then(() => { window.__mailAccountDone = true; }, (e) => { window.__mailAccountDone = String(e); })",
           {nlohmann::json{{"imapHost", "localhost"}, {"imapPort", peers.imap_port()}, {"imapUser", user}, {"imapPass", pass},
                           {"smtpHost", "localhost"}, {"smtpPort", peers.smtp_port()}, {"smtpUser", "ann"}, {"smtpPass", "secret"}}});
  return s.wait_for("return window.__mailAccountDone", true);
}

}  // namespace halm::testing
