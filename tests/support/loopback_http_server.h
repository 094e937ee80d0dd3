// A scripted HTTP or HTTPS peer on a loopback port of its own (port 0), run
// as a Python child (loopback_http_server.py beside this file; its header says
// what a script can ask for). HTTPS uses a self-signed certificate for
// "localhost", 127.0.0.1, ::1 and 127.0.0.2 made by the openssl CLI; a client
// trusts it through ca_file().
//
//   halm::testing::LoopbackHttpServer srv(R"({"responses":[{"status":503,"headers":{"Retry-After":"5"}}]})");
//   ... client posts to srv.url("/report") ...
//   auto reqs = srv.requests();          // what the server received, in order
//
// Test targets that include it link nlohmann_json.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace halm::testing {

class LoopbackHttpServer {
 public:
  enum class Scheme { Https, Http };

  explicit LoopbackHttpServer(std::string_view script_json = "{}", Scheme scheme = Scheme::Https,
                              std::string host = "127.0.0.1")
      : scheme_(scheme), host_(std::move(host)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halm-http-peer-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ / "script.json") << script_json;
    std::vector<std::string> args = {"python3", std::string(HALM_SOURCE_DIR) + "/tests/support/loopback_http_server.py",
                                     "--script", (dir_ / "script.json").string(), "--log", log_path().string(),
                                     "--host", host_};
    if (scheme_ == Scheme::Https) {
      make_certificate();
      args.insert(args.end(), {"--cert", ca_file(), "--key", (dir_ / "key.pem").string()});
    }
    start(args);
  }

  ~LoopbackHttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_) std::fclose(out_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  unsigned port() const { return port_; }
  // "https://localhost:<port>" + path (the certificate's name) on 127.0.0.1, else
  // "<scheme>://<host>:<port>" + path ([::1] for IPv6).
  std::string url(std::string_view path = "/") const {
    if (scheme_ == Scheme::Https && host_ == "127.0.0.1")
      return "https://localhost:" + std::to_string(port_) + std::string(path);
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://" + host_in_url() + ":" +
           std::to_string(port_) + std::string(path);
  }
  std::string host_in_url() const { return host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_; }
  // The self-signed certificate, to trust as the only anchor.
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }

  // Every request received so far, in order: {method, path, headers, body}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Waits (bounded) until at least n requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return requests().size() >= n;
  }

 private:
  std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }

  void make_certificate() {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,IP:127.0.0.2"
                            " -keyout '" + (dir_ / "key.pem").string() + "' -out '" + ca_file() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
  }

  void start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("could not start python3");
    }
    // The first line is "PORT <n>"; the pipe stays open (unread) for the child's life.
    FILE* f = ::fdopen(fds[0], "r");
    char line[64] = {};
    if (!f || !std::fgets(line, sizeof line, f) || std::sscanf(line, "PORT %u", &port_) != 1)
      throw std::runtime_error("the test HTTP peer did not start");
    out_ = f;
  }

  Scheme scheme_;
  std::string host_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
  FILE* out_ = nullptr;  // kept open so the child never writes into a closed pipe
};

}  // namespace halm::testing
