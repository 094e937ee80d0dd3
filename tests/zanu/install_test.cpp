// The signed installer against a loopback release channel, the minisign
// verifier against keys and signatures made by the minisign tool, and the
// control-script runner.
#include "zanu/zanu_install.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/minisign.h"
#include "zanu/script_run.h"
#include "support/channel_recorder.h"
#include "support/loopback_http_server.h"
#include "support/run_tool.h"
#include "zanu_env.h"

namespace halm::zanu {
namespace {

using halm::testing::call_command;
using halm::testing::ChannelRecorder;
using halm::testing::LoopbackHttpServer;
using halm::testing::make_call;
using halm::testing::read_bytes;
using halm::testing::run_tool;
using halm::testing::send_command;
using test::js;

// A minisign key pair made by the minisign tool, and signatures made with it.
class Signer {
 public:
  explicit Signer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    auto r = run_tool({"minisign", "-G", "-W", "-f", "-p", pub().string(), "-s", sec().string()}, true);
    if (r.status != 0) ADD_FAILURE() << "minisign -G: " << r.out;
  }
  std::filesystem::path pub() const { return dir_ / "k.pub"; }
  std::filesystem::path sec() const { return dir_ / "k.sec"; }
  std::string key_line() const {
    std::string text = read_bytes(pub());
    auto nl = text.find('\n');
    auto line = text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // The .minisig text for `bytes`; legacy signs the file itself ("Ed").
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& comment = "release 1") const {
    const auto file = dir_ / "payload";
    std::ofstream(file, std::ios::binary) << bytes;
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec().string(), "-m", file.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    auto r = run_tool(argv, true);
    if (r.status != 0) ADD_FAILURE() << "minisign -S: " << r.out;
    return read_bytes(file.string() + ".minisig");
  }
  // minisign's own verdict on a signature.
  bool tool_verifies(const std::string& bytes, const std::string& sig) const {
    const auto file = dir_ / "check";
    std::ofstream(file, std::ios::binary) << bytes;
    std::ofstream(file.string() + ".minisig", std::ios::binary) << sig;
    return run_tool({"minisign", "-V", "-q", "-p", pub().string(), "-m", file.string()}, true).status == 0;
  }

 private:
  std::filesystem::path dir_;
};

std::string tamper_comment(std::string sig) {
  auto p = sig.find("\ntrusted comment: ");
  sig.insert(p + 18, "x");
  return sig;
}

bool our_verdict(const Signer& s, const std::string& bytes, const std::string& sig) {
  auto key = minisign::parse_public_key(s.key_line());
  auto parsed = minisign::parse_signature(sig);
  return key && parsed && minisign::verify(*key, *parsed, bytes).has_value();
}

TEST(Minisign, AgreesWithTheMinisignTool) {
  halm::testing::TempDir dir;
  Signer signer(dir / "a"), other(dir / "b");
  const std::string file = "#!/bin/sh\necho installed\n";
  const std::string prehashed = signer.sign(file);
  const std::string legacy = signer.sign(file, true);
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos) << "prehashed signatures start with ED";
  ASSERT_NE(legacy.find("\nRW"), std::string::npos) << "legacy signatures start with Ed";
  struct Case {
    const char* what;
    std::string bytes, sig;
    bool ok;
  } cases[] = {
      {"prehashed", file, prehashed, true},
      {"legacy", file, legacy, true},
      {"tampered file", file + " ", prehashed, false},
      {"tampered legacy file", "X" + file, legacy, false},
      {"tampered trusted comment", file, tamper_comment(prehashed), false},
      {"another key", file, other.sign(file), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signer.tool_verifies(c.bytes, c.sig), c.ok) << c.what << " (minisign -V)";
    EXPECT_EQ(our_verdict(signer, c.bytes, c.sig), c.ok) << c.what;
  }
  // Whole public-key files read as well as the bare key line.
  EXPECT_TRUE(minisign::parse_public_key(read_bytes(signer.pub())));
  for (std::string bad : {std::string(""), std::string("untrusted comment: x\n"), prehashed.substr(0, 40),
                          prehashed + "junk\n"})
    EXPECT_FALSE(minisign::parse_signature(bad)) << bad;
  std::string loose = prehashed;
  loose.replace(loose.find('\n') + 1, 1, "!");  // not strict base64
  EXPECT_FALSE(minisign::parse_signature(loose));
}

class Install : public test::ZanuEnv {
 protected:
  void SetUp() override {
    ZanuEnv::SetUp();
    std::filesystem::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::setenv("HALM_TEST_MODE", "1", 1);
    ::unsetenv("HALM_ZANU_INSTALL_TIMEOUT_SECS");
    std::filesystem::remove_all(zanu_home() / "bin");
  }
  std::filesystem::path tmp() const { return dir() / "tmp"; }
  // A release channel on 127.0.0.2 (standing in for the release host) serving `script` and `sig`.
  std::unique_ptr<LoopbackHttpServer> channel(const std::string& responses) {
    auto srv = std::make_unique<LoopbackHttpServer>(responses, LoopbackHttpServer::Scheme::Https, "127.0.0.2");
    ::setenv("HALM_TEST_ZANU_RELEASE_HOST", ("127.0.0.2:" + std::to_string(srv->port())).c_str(), 1);
    ::setenv("HALM_TEST_ZANU_INSTALLER_PUBLIC_KEY", signer.key_line().c_str(), 1);
    ::setenv("HALM_TEST_ZANU_EXTRA_CA_FILE", srv->ca_file().c_str(), 1);
    return srv;
  }
  std::string serving(const std::string& script, const std::string& sig) {
    return R"({"responses":[{"match":"install.sh.minisig","body":)" + js(sig) + R"(,"times":-1},
                            {"match":"install.sh","body":)" + js(script) + R"(,"times":-1}]})";
  }
  std::vector<std::string> texts(std::uint64_t id) const {
    std::vector<std::string> out;
    for (const auto& m : chans.messages(id)) {
      auto j = nlohmann::json::parse(m);
      out.push_back(j["kind"].get<std::string>() + ":" + j["text"].get<std::string>());
    }
    return out;
  }
  // No installer folder is left behind (the fake peers keep theirs here too).
  bool tmp_is_empty() const {
    for (const auto& e : std::filesystem::directory_iterator(tmp()))
      if (e.path().filename().string().starts_with("halm-zanu-install")) return false;
    return true;
  }

  halm::testing::TempDir keys{"halm-zanu-keys"};
  Signer signer{keys / "k"};
  ChannelRecorder chans;
};

TEST_F(Install, VerifiedInstallerRunsAndReportsItsLines) {
  const std::string script =
      "echo \"mode $(stat -c %a \"$0\") $(stat -c %a \"$(dirname \"$0\")\")\"\n"
      "echo \"dir $(dirname \"$0\")\"\n"
      "echo \"channel $ZANU_CHANNEL_BASE\"\n"
      "printf 'one\\r\\n\\r\\nlast'\n"
      "mkdir -p \"$ZANU_HOME/bin\" && echo '#!/bin/sh' > \"$ZANU_HOME/bin/zanu-ctl\" && printf '1.2.3\\n' > "
      "\"$ZANU_HOME/VERSION\"\n";
  auto srv = channel(serving(script, signer.sign(script)));
  EXPECT_EQ(call_command("zanu_local_installed").text,
            R"({"installed":false,"version":null,"bundled_payload":"not-needed"})");
  auto a = call_command("zanu_local_install", R"({"onLine":3})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  const std::string base = "https://127.0.0.2:" + std::to_string(srv->port()) + "/zanu";
  auto lines = texts(3);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "log:Fetching " + base + "/install.sh");
  EXPECT_EQ(lines[1], "log:Signature verified.");
  EXPECT_EQ(lines[2], "log:Installing Zanu Local (no admin required)…");
  EXPECT_EQ(lines[3], "log:mode 600 700");
  ASSERT_TRUE(lines[4].starts_with("log:dir " + tmp().string() + "/halm-zanu-install")) << lines[4];
  EXPECT_EQ(lines[5], "log:channel " + base);
  std::vector<std::string> rest(lines.begin() + 6, lines.end() - 1);
  EXPECT_EQ(rest, (std::vector<std::string>{"log:one", "log:", "log:last"}));
  EXPECT_EQ(lines.back(), "log:Installer finished. Checking what it can actually serve…");
  EXPECT_TRUE(tmp_is_empty()) << "the temporary folder is removed";
  EXPECT_EQ(call_command("zanu_local_installed").text,
            R"({"installed":true,"version":"1.2.3","bundled_payload":"not-needed"})");
  std::filesystem::remove(zanu_home() / "VERSION");
  EXPECT_EQ(call_command("zanu_local_installed").text,
            R"({"installed":true,"version":null,"bundled_payload":"not-needed"})");
}

TEST_F(Install, UnverifiedInstallersNeverRun) {
  const std::string script = "touch \"$ZANU_HOME/ran\"\n";
  const std::string good = signer.sign(script);
  halm::testing::TempDir other_keys;
  Signer other(other_keys / "o");
  const std::string not_verified = "the installer's signature did not verify — refusing to run it";
  struct Case {
    const char* what;
    std::string responses;
    std::string want;  // "" means: the release-channel status text below
  } cases[] = {
      {"tampered file", serving(script + " ", good), not_verified},
      {"tampered trusted comment", serving(script, tamper_comment(good)), not_verified},
      {"another key", serving(script, other.sign(script)), not_verified},
      {"malformed signature", serving(script, "untrusted comment: x\nnope\n"), not_verified},
      {"signature 404", R"({"responses":[{"match":"minisig","status":404,"times":-1},{"match":"install.sh","body":)" +
                            js(script) + R"(,"times":-1}]})",
       not_verified},
      {"installer 302", R"({"responses":[{"match":"install.sh","status":302,"headers":{"Location":"/zanu/x.sh"},"times":-1}],
                            "default":{"body":"touch \"$ZANU_HOME/ran\"\n"}})",
       "302"},
      {"empty installer", serving("", good), "the release channel returned an empty installer"},
  };
  for (const auto& c : cases) {
    auto srv = channel(c.responses);
    auto a = call_command("zanu_local_install", R"({"onLine":1})");
    std::string want = c.want;
    if (want == "302")
      want = "the release channel returned 302 Found for https://127.0.0.2:" + std::to_string(srv->port()) +
             "/zanu/install.sh";
    EXPECT_EQ(a.text, want) << c.what;
    EXPECT_FALSE(std::filesystem::exists(zanu_home() / "ran")) << c.what;
    EXPECT_TRUE(tmp_is_empty()) << c.what;
    for (const auto& r : srv->requests()) EXPECT_NE(r["path"], "/zanu/x.sh") << "redirects are not followed";
  }
  EXPECT_FALSE(zanu_op_busy().load());
}

TEST_F(Install, TheChannelBaseMustStayOnTheReleaseHost) {
  const std::string script = "true\n";
  auto srv = channel(serving(script, signer.sign(script)));
  const std::string port = std::to_string(srv->port());
  for (std::string base : {"http://127.0.0.2:" + port + "/zanu", "https://127.0.0.3:" + port + "/zanu",
                           "https://127.0.0.2:" + port + "0/zanu", std::string("")}) {
    ::setenv("ZANU_CHANNEL_BASE", base.c_str(), 1);
    auto a = call_command("zanu_local_install", R"({"onLine":1})");
    EXPECT_EQ(a.text, "refusing to run an installer from an unexpected host: " + base + "/install.sh");
  }
  EXPECT_TRUE(srv->requests().empty());
  ::setenv("ZANU_CHANNEL_BASE", ("https://127.0.0.2:" + port + "/zanu").c_str(), 1);
  EXPECT_TRUE(call_command("zanu_local_install", R"({"onLine":1})").ok);
}

TEST_F(Install, ExitCodesAndTheTimeLimit) {
  const std::string failing = "echo step one\necho step two >&2\nexit 1\n";
  auto srv = channel(serving(failing, signer.sign(failing)));
  auto a = call_command("zanu_local_install", R"({"onLine":1})");
  EXPECT_EQ(a.text, "the installer exited with 1 — the log above says why");
  auto lines = texts(1);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines.back(), "error:the installer exited with 1 — the log above says why");
  std::vector<std::string> out(lines.end() - 3, lines.end() - 1);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"log:step one", "log:step two"}));

  const std::string hanging = "echo started\nsleep 60\n";
  srv = channel(serving(hanging, signer.sign(hanging)));
  ::setenv("HALM_ZANU_INSTALL_TIMEOUT_SECS", " 1 ", 1);
  auto b = call_command("zanu_local_install", R"({"onLine":2})");
  EXPECT_EQ(b.text,
            "the converger was killed after 1 seconds without finishing — re-running install is safe (converge is "
            "idempotent)");
  EXPECT_EQ(texts(2).back(), "error:" + b.text);
  EXPECT_FALSE(zanu_op_busy().load());
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Install, TheSignedBytesAreTheBytesThatRun) {
  const std::string signed_script = "echo signed bytes\n";
  auto srv = channel(R"({"responses":[
      {"match":"install.sh.minisig","body":)" + js(signer.sign(signed_script)) + R"(,"times":-1},
      {"match":"install.sh","body":)" + js(signed_script) + R"(}],
    "default":{"body":"echo other bytes\n"}})");
  ASSERT_TRUE(call_command("zanu_local_install", R"({"onLine":1})").ok);
  auto lines = texts(1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "log:signed bytes"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "log:other bytes"), lines.end());
  int installer_gets = 0;
  for (const auto& r : srv->requests()) installer_gets += r["path"] == "/zanu/install.sh";
  EXPECT_EQ(installer_gets, 1);
}

TEST_F(Install, ABackgroundChildHoldingThePipesDoesNotHoldTheAnswer) {
  const std::string script = "sleep 30 &\necho left a child\n";
  auto srv = channel(serving(script, signer.sign(script)));
  auto call = send_command(make_call("zanu_local_install", R"({"onLine":1})"));
  auto a = call.wait(std::chrono::seconds(15));
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(texts(1).back(), "log:Installer finished. Checking what it can actually serve…");
}

TEST_F(Install, OneOperationAtATimeOverTheHome) {
  const std::string slow = "echo started\nsleep 4\necho done\n";
  auto srv = channel(serving(slow, signer.sign(slow)));
  std::ofstream(zanu_home() / "ctl-placeholder");
  std::filesystem::create_directories(zanu_home() / "bin");
  std::ofstream(zanu_home() / "bin" / "zanu-ctl") << "echo \"ctl $*\"\n";
  auto install = send_command(make_call("zanu_local_install", R"({"onLine":1})"));
  for (int i = 0; i < 300 && texts(1).size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(texts(1).at(3), "log:started");
  EXPECT_EQ(call_command("zanu_local_ctl", R"({"verb":"restart"})").text,
            "another Zanu Local operation already owns ~/.zanu — restart was not run");
  const std::string busy =
      "a Zanu Local install is already running — watch that one rather than starting a second over the same ~/.zanu";
  EXPECT_EQ(call_command("zanu_local_install", R"({"onLine":2})").text, busy);
  EXPECT_EQ(texts(2), (std::vector<std::string>{"error:" + busy}));
  auto status = call_command("zanu_local_ctl", R"({"verb":"status"})");
  EXPECT_TRUE(status.ok) << status.text;
  EXPECT_NE(status.text.find("ctl status --json"), std::string::npos);
  EXPECT_TRUE(install.wait(std::chrono::seconds(30)).ok);
  EXPECT_TRUE(call_command("zanu_local_ctl", R"({"verb":"restart"})").ok);
}

// ---------------------------------------------------------------- control script

class Ctl : public test::ZanuEnv {
 protected:
  void script(const std::string& body) { std::ofstream(zanu_home() / "bin" / "zanu-ctl") << body; }
};

TEST_F(Ctl, VerbTable) {
  EXPECT_EQ(ctl_verb_args("status"), (std::vector<std::string>{"status", "--json"}));
  EXPECT_EQ(ctl_verb_args("restart"), (std::vector<std::string>{"restart"}));
  std::filesystem::remove_all(zanu_home());
  struct Case {
    const char* verb;
    const char* text;
  } cases[] = {
      {"Status", "zanu_local_ctl does not serve the verb \"Status\""},
      {"restart-force",
       "restart-force is not served: zanu-ctl has no --force flag, and a plain restart here would report an "
       "escalation that did not happen"},
      {"stop\n\"x\"", "zanu_local_ctl does not serve the verb \"stop\\n\\\"x\\\"\""},
      {"", "zanu_local_ctl does not serve the verb \"\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_command("zanu_local_ctl", R"({"verb":)" + js(c.verb) + "}").text, c.text) << c.verb;
  EXPECT_EQ(call_command("zanu_local_ctl", R"({"verb":"status"})").text,
            "Zanu Local is not installed on this machine (" + (zanu_home() / "bin" / "zanu-ctl").string() +
                " is missing) — install it from Settings → AI Models before the daemon can be read or restarted");
}

// The script is waited for on the blocking pool: the thread that starts it
// (and so is its parent) is one of that pool's, not a command task.
TEST_F(Ctl, TheScriptRunsOnTheBlockingPool) {
  std::filesystem::create_directories(zanu_home() / "bin");
  script("sleep 2\necho '{}'\n");
  auto call = send_command(make_call("zanu_local_ctl", R"({"verb":"restart"})"));
  std::string parent;
  for (int i = 0; i < 200 && parent.empty(); ++i) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      std::string kids;
      std::getline(children, kids);
      if (kids.empty()) continue;
      std::ifstream comm(task.path() / "comm");
      std::getline(comm, parent);
    }
    if (parent.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(parent, "halm-rt-blockin");  // the pool's name, cut to the 15 bytes a thread name holds
  EXPECT_TRUE(call.wait(std::chrono::seconds(15)).ok);
}

TEST(CtlRules, RefusalLines) {
  struct Case {
    const char* text;
    std::optional<std::string> line;
  } cases[] = {
      {"ok\n  REFUSED: busy \nlater FAILED: x\n", "REFUSED: busy"},
      {"step\ncopy FAILED: disk\n", "copy FAILED: disk"},
      {"step\nfailed: lower\n", std::nullopt},
      {"note REFUSED: inside\n", std::nullopt},
      {"x\r\nFAILED at step 3\r\n", "FAILED at step 3"},
      {"FAILED atstep", std::nullopt},
      {"", std::nullopt},
      {"last REFUSED:\nREFUSED:", "REFUSED:"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_refusal_line(c.text), c.line) << c.text;
}

TEST_F(Ctl, StatusCollectsLinesAndTheRefusal) {
  script(
      "echo \"args: $*\"\n"
      "printf 'crcrlf\\r\\r\\n'\n"
      "printf '  REFUSED: not now\\n'\n"
      "printf 'bad \\377 byte\\n'\n"
      "echo 'FAILED: only on stderr' >&2\n"
      "printf 'no end'\n"
      "exit 3\n");
  auto a = call_command("zanu_local_ctl", R"({"verb":"status"})");
  ASSERT_TRUE(a.ok) << a.text;
  auto j = nlohmann::json::parse(a.text);
  EXPECT_EQ(j["code"], 3);
  EXPECT_EQ(j["stdout"], "args: status --json\ncrcrlf\n  REFUSED: not now\nbad \xEF\xBF\xBD byte\nno end\n");
  EXPECT_EQ(j["stderr"], "FAILED: only on stderr\n");
  EXPECT_EQ(j["timed_out"], false);
  EXPECT_EQ(j["refusal"], "REFUSED: not now");
  EXPECT_EQ(a.text.find("\"code\""), 1u) << "members in order: code, stdout, stderr, timed_out, refusal";
  script("kill -9 $$\n");
  EXPECT_EQ(nlohmann::json::parse(call_command("zanu_local_ctl", R"({"verb":"status"})").text)["code"], -9);
}

TEST_F(Ctl, ShortLimitStopsTheScript) {
  const auto path = dir() / "hang.sh";
  std::ofstream(path) << "echo before\necho err-before >&2\nsleep 60\necho after\n";
  auto r = run_ctl_script(path, {"status", "--json"}, std::chrono::seconds(1));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->code, -1);
  EXPECT_EQ(r->out, "before\n");
  EXPECT_EQ(r->err, "err-before\n");
  EXPECT_EQ(r->refusal, std::nullopt);
}

TEST_F(Ctl, ARestartThatLeavesADaemonAnswersAndTheDaemonLives) {
  const auto pidfile = dir() / "daemon.pid";
  script("sleep 120 &\necho $! > '" + pidfile.string() + "'\necho restarted\n");
  auto call = send_command(make_call("zanu_local_ctl", R"({"verb":"restart"})"));
  auto a = call.wait(std::chrono::seconds(15));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(nlohmann::json::parse(a.text)["stdout"], "restarted\n");
  const pid_t daemon = std::stoi(read_bytes(pidfile));
  EXPECT_EQ(::kill(daemon, 0), 0) << "the daemon the restart started is left running";
  ::kill(daemon, SIGKILL);
  EXPECT_FALSE(zanu_op_busy().load());
}

TEST_F(Ctl, AHolderThatKeepsWritingDoesNotKeepTheReaders) {
  // A process the script left behind writes without a pause, faster than the
  // lines are taken (as a page taking an install's lines can be slow), so the
  // pipe never goes quiet once the script has exited.
  const auto pidfile = dir() / "writer.pid";
  const auto path = dir() / "ctl.sh";
  std::ofstream(path) << "(while :; do echo spam; done) &\necho $! > '" << pidfile.string() << "'\necho restarted\n";
  bounded_child::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {path.string()};
  spec.timeout = std::chrono::seconds(60);
  std::atomic<bool> restarted{false};
  std::size_t lines = 0;  // the Out reader's own
  std::promise<std::expected<ScriptOutcome, bounded_child::RunError>> done;
  auto answer = done.get_future();
  std::thread runner([&] {
    done.set_value(run_script(
        spec,
        [&](Pipe pipe, std::string line) {
          if (pipe != Pipe::Out) return;
          if (line == "restarted") restarted = true;
          if (++lines % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        std::chrono::milliseconds(50)));
  });
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Ends the writer either way, so a reader still held lets the test finish.
  if (std::filesystem::exists(pidfile)) ::kill(std::stoi(read_bytes(pidfile)), SIGKILL);
  runner.join();
  ASSERT_TRUE(answered) << "the readers waited for the writer";
  auto r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(restarted.load());
}

}  // namespace
}  // namespace halm::zanu
