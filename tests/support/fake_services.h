// The page's outside services (hub, daemon, Anthropic, OpenAI, Gemini) as
// loopback fakes for end-to-end tests: web/test/fakes/main.ts run by tsx from
// the web folder's node_modules. The fakes stop when this object goes (their
// input closes).
//
//   halm::testing::FakeServices fakes({"--hub", "--daemon", "--daemon-dimension=4"});
//   ... the app is pointed at fakes.url("hub") ...
//   fakes.script("hub", R"({"path":"/v1/infer/*","status":401})");
//   auto log = fakes.log("hub");            // what the hub received
//
// Flags: one per fake (--hub --daemon --anthropic --openai --gemini), --https
// for all of them (fakes.cert_file() is the certificate), --remote NAME to put
// one on 127.0.0.2, --NAME-OPTION=VALUE for a fake's options.
// Test targets that include it link nlohmann_json.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

extern char** environ;

namespace halm::testing {

class FakeServices {
 public:
  // `program` is the fakes' entry in web/test/fakes ("mcpMain.ts" starts MCP servers from one JSON argument).
  explicit FakeServices(const std::vector<std::string>& flags, const std::string& program = "main.ts") {
    const std::filesystem::path web = std::filesystem::path(HALM_SOURCE_DIR) / "web";
    const std::string tsx = (web / "node_modules" / ".bin" / "tsx").string();
    std::vector<std::string> args = {tsx, (web / "test" / "fakes" / program).string()};
    args.insert(args.end(), flags.begin(), flags.end());

    PipedChild c = spawn_piped(args);
    if (c.pid < 0) throw std::runtime_error("could not start " + tsx + " (run scripts/setup)");
    pid_ = c.pid;
    stdin_ = c.in;
    out_ = c.out;
    const std::string line = first_line(out_);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the fakes did not start (see the test's standard error)");
    }
    urls_ = nlohmann::json::parse(line);
  }

  ~FakeServices() { stop(); }
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // "<scheme>://<host>:<port>" of a fake started by its flag.
  std::string url(const std::string& name) const { return urls_.at(name).get<std::string>(); }
  // What the program printed once its fakes listened.
  const nlohmann::json& urls() const { return urls_; }
  // The certificate of the https fakes ("" without --https).
  std::string cert_file() const { return urls_.is_object() ? urls_.value("certFile", std::string()) : std::string(); }

  // Queues a script (a JSON object or list, as web/test/fakes/server.ts describes it).
  void script(const std::string& name, const std::string& json) const { control(name, "POST", "/__fake/script", json); }
  void configure(const std::string& name, const std::string& json) const { control(name, "POST", "/__fake/config", json); }
  void reset(const std::string& name) const { control(name, "POST", "/__fake/reset", "{}"); }
  // Every request the fake received, in order: {method, path, query, headers, body, bodyB64, at}.
  nlohmann::json log(const std::string& name) const {
    return nlohmann::json::parse(control(name, "GET", "/__fake/log", ""));
  }

 private:
  // Through the curl program: a test peer of its own, trusting only the fakes' certificate.
  std::string control(const std::string& name, const std::string& method, const std::string& path,
                      const std::string& body) const {
    std::string cmd = "curl -sS --fail -X " + method;
    if (!cert_file().empty()) cmd += " --cacert " + shell_quote(cert_file());
    if (method == "POST") cmd += " -H 'Content-Type: application/json' --data-binary " + shell_quote(body);
    cmd += " " + shell_quote(url(name) + path);
    int status = 0;
    std::string out = run_capture(cmd, &status);
    if (status != 0) throw std::runtime_error("fake " + name + " " + method + " " + path + " failed");
    return out;
  }

  void stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      int st = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    if (out_) {
      std::fclose(out_);
      out_ = nullptr;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  nlohmann::json urls_;
};

}  // namespace halm::testing
