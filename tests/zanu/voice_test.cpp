// The local daemon: administration paths, the network posture, keys, status
// texts, and transcription (WAV, form, retry with the re-read key).
#include "zanu/voice_zanu.h"

#include <fmt/format.h>

#include "support/loopback_http_server.h"
#include "support/run_tool.h"
#include "zanu_env.h"

namespace halm::zanu {
namespace {

using halm::testing::call_command;
using halm::testing::LoopbackHttpServer;
using test::body_bytes;
using test::header_of;
using test::js;

// Fixture for the local daemon commands. The address is looked up anew for a command, so a test
// can switch to another server between two calls.
class Daemon : public test::ZanuEnv {
 protected:
  void use_daemon(const LoopbackHttpServer& srv) { ::setenv("ZANU_LOCAL_URL", srv.url("").c_str(), 1); }
};

// Both admin commands apply the same rule: the path must start with "/admin/" in exactly that case
// and must not contain a segment that means "." or "..", percent-encoded or not. A segment such as
// "..x" is an ordinary name, and dots in the query do not count.
TEST_F(Daemon, PathTable) {
  LoopbackHttpServer srv(R"({"default":{"status":200,"body":"done"}})");
  use_daemon(srv);
  struct Case {
    const char* path;
    bool served;
  } cases[] = {{"/admin/", true}, {"/admin/models/install", true}, {"/admin", false}, {"/Admin/x", false},
               {"admin/x", false}, {"", false}, {"/ADMIN/", false},
               // Dot segments would be resolved on the way and take the key out of /admin/.
               {"/admin/../v1/keys", false}, {"/admin/./x", false}, {"/admin/x/..", false}, {"/admin/%2e%2e/v1", false},
               {"/admin/%2E./v1", false}, {"/admin/.%2e?x=1", false}, {"/admin/x/.", false},
               {"/admin/..x/y", true}, {"/admin/x.y/%2ex", true}, {"/admin/x?next=../y", true}};
  // Post and delete run in turn for each path, which fixes the order of the server's request list
  // used further down.
  for (const auto& c : cases) {
    auto post = call_command("zanu_local_admin_post", R"({"path":)" + js(c.path) + R"(,"body":"{}"})");
    auto del = call_command("zanu_local_admin_delete", R"({"token":null,"path":)" + js(c.path) + "}");
    if (c.served) {
      EXPECT_EQ(post.text, "\"done\"") << c.path;
      EXPECT_EQ(del.text, "\"done\"") << c.path;
    } else {
      EXPECT_EQ(post.text, "zanu_local_admin_post only serves /admin/* paths") << c.path;
      EXPECT_EQ(del.text, "zanu_local_admin_delete only serves /admin/* paths") << c.path;
    }
  }
  auto reqs = srv.requests();
  // Five served paths times two commands. The refused paths made no request.
  ASSERT_EQ(reqs.size(), 10u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(header_of(reqs[0], "content-type"), "application/json");
  EXPECT_EQ(reqs[1]["method"], "DELETE");
  // Index 2 is the post for the second path, after the post and delete for the first.
  EXPECT_EQ(reqs[2]["path"], "/admin/models/install");
}

// A daemon that is not on this machine is refused in the modes "offline" and "llm-local". An unset
// mode and an unknown one behave like "online".
TEST_F(Daemon, PostureTableWithARemoteDaemon) {
  // 127.0.0.2 stands in for a daemon on another machine.
  LoopbackHttpServer remote(R"({"default":{"status":200,"body":"remote"}})", LoopbackHttpServer::Scheme::Http,
                            "127.0.0.2");
  use_daemon(remote);
  const std::string offline_admin =
      "offline: the local-model daemon is remote in the current network mode — switch to Online, or point "
      "ZANU_LOCAL_URL at a localhost daemon.";
  const std::string offline_voice =
      "offline: voice transcription is remote and disabled in the current network mode — switch to Online, or point "
      "ZANU_LOCAL_URL at a localhost daemon.";
  struct Case {
    const char* mode;  // nullptr: never set
    bool refused;
  } cases[] = {{nullptr, false}, {"online", false}, {"llm-local", true}, {"offline", true}, {"other", false}};
  // A running total, because the server keeps its requests across the cases. A refused case must
  // leave it unchanged; it ends at 9, three requests in each of three modes.
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    // Without the reset, the nullptr case could run under a mode left over from earlier.
    network::reset_network_mode_for_tests();
    if (c.mode) network::set_network_mode(c.mode);
    auto post = call_command("zanu_local_admin_post", R"({"path":"/admin/x","body":"{}"})");
    auto del = call_command("zanu_local_admin_delete", R"({"path":"/admin/x"})");
    auto voice = call_command("transcribe_zanu_local", R"({"sampleRate":16000,"pcm":[1,2]})");
    if (c.refused) {
      EXPECT_EQ(post.text, offline_admin);
      EXPECT_EQ(del.text, offline_admin);
      EXPECT_EQ(voice.text, offline_voice);
    } else {
      EXPECT_EQ(post.text, "\"remote\"") << (c.mode ? c.mode : "unset");
      EXPECT_EQ(del.text, "\"remote\"");
      // The server's answer is not JSON, so the transcript is empty. The call still counts as a
      // success, and its request is counted.
      EXPECT_EQ(voice.text, "\"\"");
      expected_requests += 3;
    }
    EXPECT_EQ(remote.requests().size(), expected_requests) << "no connection when refused";
  }
  // Empty audio is answered before the posture is looked at.
  network::set_network_mode("offline");
  // Offline with a remote daemon would be refused, so the empty result shows that the check for
  // audio comes first.
  EXPECT_EQ(call_command("transcribe_zanu_local", R"({"sampleRate":16000,"pcm":[]})").text, "\"\"");
}

// One body serves both commands. The admin call returns it unparsed as a JSON string, hence the
// escaped quotes; transcription takes out the "text" field and trims it to "hi".
TEST_F(Daemon, LoopbackDaemonWorksUnderEveryPosture) {
  LoopbackHttpServer srv(R"({"default":{"status":200,"body":"{\"text\":\" hi \"}"}})");
  use_daemon(srv);
  for (const char* mode : {"offline", "llm-local", "online"}) {
    network::set_network_mode(mode);
    EXPECT_EQ(call_command("zanu_local_admin_post", R"({"path":"/admin/x","body":"{}"})").text,
              "\"{\\\"text\\\":\\\" hi \\\"}\"");
    EXPECT_EQ(call_command("transcribe_zanu_local", R"({"sampleRate":16000,"pcm":[5]})").text, "\"hi\"");
  }
}

// Covers where the key comes from and how statuses map to results: 204 gives an empty string, 399
// still counts as success, and 400 is an error whose body is cut to 300 characters.
TEST_F(Daemon, KeysAndStatuses) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/admin/nocontent","status":204},
    {"match":"/admin/odd","status":399,"body":"three-nine-nine","times":-1},
    {"match":"/admin/bad","status":400,"body":")" + std::string(500, 'x') + R"(","times":-1},
    {"match":"/admin/wide","status":409,"body":")" + std::string(400, 'a') + "\u00e9" + R"("}
  ],"default":{"status":200,"body":"ok"}})");
  use_daemon(srv);
  write_key("file-key\n");
  ASSERT_TRUE(call_command("zanu_local_admin_post", R"({"token":"","path":"/admin/a","body":"é"})").ok);
  // A single space counts as a token and is sent as it stands, which gives "Bearer" followed by
  // two spaces.
  ASSERT_TRUE(call_command("zanu_local_admin_post", R"({"token":" ","path":"/admin/b","body":""})").ok);
  EXPECT_EQ(call_command("zanu_local_admin_delete", R"({"path":"/admin/nocontent"})").text, "\"\"");
  EXPECT_EQ(call_command("zanu_local_admin_post", R"({"path":"/admin/odd","body":""})").text, "\"three-nine-nine\"");
  EXPECT_EQ(call_command("zanu_local_admin_post", R"({"path":"/admin/bad","body":""})").text,
            "HTTP 400: " + std::string(300, 'x'));
  // Multi-byte text is cut after 300 characters, never inside one.
  LoopbackHttpServer wide(R"({"default":{"status":500,"body":")" + [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\u00e9";
    return s;
  }() + R"("}})");
  use_daemon(wide);
  auto cut = call_command("zanu_local_admin_delete", R"({"path":"/admin/x"})");
  // 300 characters of two bytes each, so 600 bytes. A cut by bytes would have left only 150
  // characters.
  std::string expected = "HTTP 500: ";
  for (int i = 0; i < 300; ++i) expected += "\u00e9";
  EXPECT_EQ(cut.text, expected);
  auto reqs = srv.requests();
  EXPECT_EQ(header_of(reqs[0], "authorization"), "Bearer file-key");
  EXPECT_EQ(header_of(reqs[1], "authorization"), "Bearer  ");
  // This call passed no token, so the key came from the file, without the newline that the file
  // ends with.
  EXPECT_EQ(header_of(reqs[2], "authorization"), "Bearer file-key");
  // The key is not cached between calls: once the file is gone, the next request has no
  // Authorization header at all.
  std::filesystem::remove(zanu_home() / "data" / "key-halm.txt");
  use_daemon(srv);
  ASSERT_TRUE(call_command("zanu_local_admin_post", R"({"path":"/admin/c","body":""})").ok);
  EXPECT_EQ(header_of(srv.requests().back(), "authorization"), "<none>");
  // The two bytes are the "é" posted to `/admin/a`, one character long.
  EXPECT_NE(log_text().find("(2 bytes)"), std::string::npos) << "the POST line counts bytes";
  EXPECT_EQ(log_text().find("file-key"), std::string::npos);
}

TEST_F(Daemon, UnreachableDaemonNamesTheBaseUrl) {
  // The port is taken from a server that is shut down again at the end of the block, so a
  // connection to it should be refused.
  unsigned port;
  {
    LoopbackHttpServer probe("{}", LoopbackHttpServer::Scheme::Http);
    port = probe.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("ZANU_LOCAL_URL", base.c_str(), 1);
  EXPECT_EQ(call_command("zanu_local_admin_post", R"({"path":"/admin/x","body":""})").text,
            "Local Zanu daemon isn't reachable at " + base + " — is zanu-hub running?");
  EXPECT_EQ(call_command("transcribe_zanu_local", R"({"sampleRate":8000,"pcm":[1]})").text,
            "Local Zanu daemon isn't reachable at " + base + " — is zanu-hub running?");
}

// Needs python3 on the path. An independent reader checks the header, while the byte checks at the
// end pin the two size fields.
TEST(Wav, HeaderAndSamplesReadBackByPythonWave) {
  halm::testing::TempDir dir;
  struct Case {
    std::vector<std::int16_t> pcm;
    std::uint32_t rate;
  } cases[] = {{{-32768}, 16000}, {{1, -2, 32767}, 0}, {{}, 44100}};
  // The cases cover both ends of the sample range, a rate of 0 and no samples at all. Each file is
  // a 44-byte header plus two bytes per sample.
  for (const auto& c : cases) {
    const std::string wav = encode_wav_pcm16(c.pcm, c.rate);
    EXPECT_EQ(wav.size(), 44 + 2 * c.pcm.size());
    const auto file = dir / "a.wav";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(file, std::ios::binary) << wav;
    auto r = halm::testing::run_tool({"python3", "-c",
                                      "import sys, wave, struct\n"
                                      "w = wave.open(sys.argv[1])\n"
                                      "n = w.getnframes()\n"
                                      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), n,"
                                      " list(struct.unpack('<%dh' % n, w.readframes(n))))\n",
                                      file.string()});
    // Rebuilds the list the way Python prints it, with a comma and a space between the numbers.
    std::string samples;
    for (std::size_t i = 0; i < c.pcm.size(); ++i) samples += (i ? ", " : "") + std::to_string(c.pcm[i]);
    // The leading "1 2" means one channel and two bytes per sample.
    EXPECT_EQ(r.out, fmt::format("1 2 {} {} [{}]\n", c.rate, c.pcm.size(), samples));
  }
  const std::string one = encode_wav_pcm16({7}, 16000);
  ASSERT_EQ(one.size(), 46u);
  // Sizes are little-endian, so 38 is stored as 26 00 00 00. The explicit length keeps the NUL
  // bytes in the expected string.
  EXPECT_EQ(one.substr(4, 4), std::string("\x26\0\0\0", 4));   // 36 + 2
  EXPECT_EQ(one.substr(40, 4), std::string("\x02\0\0\0", 4));  // data size
}

// The server answers by the key it is shown. A 401 for the page's key makes the core read the key
// file and send the request once more with that key.
TEST_F(Daemon, TranscriptionFormPromptAndRetryWithTheReReadKey) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match_header":{"authorization":"Bearer page-key"},"status":401,"body":"stale"},
    {"match_header":{"authorization":"Bearer file-key"},"body":"{\"text\":\"  go to docs \\n\"}"}
  ]})");
  use_daemon(srv);
  write_key("file-key");
  auto a = call_command("transcribe_zanu_local",
                        R"({"token":"page-key","sampleRate":16000,"pcm":[1,-1],"prompt":"  slides  "})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "\"go to docs\"");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/v1/audio/inference");
  // The two requests may use different multipart boundaries, so each occurrence is replaced by "B"
  // before the bodies are compared. The 9 is the length of "boundary=".
  auto unbounded = [](const nlohmann::json& r) {
    std::string body = body_bytes(r);
    const std::string ct = header_of(r, "content-type");
    const std::string boundary = ct.substr(ct.find("boundary=") + 9);
    for (std::size_t p; (p = body.find(boundary)) != std::string::npos;) body.replace(p, boundary.size(), "B");
    return body;
  };
  EXPECT_EQ(unbounded(reqs[0]), unbounded(reqs[1])) << "the retry sends the same form";
  const std::string form = body_bytes(reqs[1]);
  EXPECT_TRUE(header_of(reqs[1], "content-type").starts_with("multipart/form-data; boundary="));
  const std::string wav = encode_wav_pcm16({1, -1}, 16000);
  // Moves past each match, so the fields must appear in the listed order and not merely somewhere
  // in the form.
  std::size_t at = 0;
  for (const std::string& piece :
       {std::string("name=\"file\"; filename=\"audio.wav\""), std::string("Content-Type: audio/wav"),
        "\r\n\r\n" + wav + "\r\n", std::string("name=\"response_format\"\r\n\r\njson\r\n"),
        std::string("name=\"temperature\"\r\n\r\n0\r\n"), std::string("name=\"language\"\r\n\r\nen\r\n"),
        std::string("name=\"prompt\"\r\n\r\nslides\r\n")}) {
    auto found = form.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + piece.size();
  }
  // The transcript is logged after trimming: "go to docs" has 10 characters.
  EXPECT_NE(log_text().find("[voice-zanu] transcript len=10 head=\"go to docs\""), std::string::npos);
  // 44 header bytes plus two samples of two bytes make 48.
  EXPECT_NE(log_text().find("(2 samples @ 16000 Hz, 48 bytes wav)"), std::string::npos);
}

// Each script is the server's default answer. A 200 without a usable "text" string gives an empty
// transcript and not an error.
TEST_F(Daemon, TranscriptionStatusTexts) {
  const std::string rejected = "Local Zanu rejected the key — check ~/.zanu/data/key-halm.txt (re-minted keystore?)";
  // A null `want` stands for the rejected-key text, which 401 and 403 share.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {R"({"status":401})", nullptr},
      {R"({"status":403})", nullptr},
      {R"({"status":422,"body":"LONG"})", "zanu ASR error 422: "},
      {R"({"status":503,"body":"  \n "})", "zanu ASR failed (HTTP 503) — daemon-side error; check ~/.zanu/logs/zanu.log"},
      {R"({"status":503,"body":"  busy  "})", "zanu ASR failed (HTTP 503): busy"},
      {R"({"status":200,"body":"not json"})", "\"\""},
      {R"({"status":200,"body":"{\"text\":5}"})", "\"\""},
      {R"({"status":200,"body":"{\"text\":\"x\"} trailing"})", "\"\""},
  };
  for (const auto& c : cases) {
    std::string script = c.script;
    const std::string long_body(250, 'q');
    // The placeholder becomes 250 characters, of which the 422 message keeps 200.
    if (auto p = script.find("LONG"); p != std::string::npos) script.replace(p, 4, long_body);
    LoopbackHttpServer one(R"({"default":)" + script + "}");
    use_daemon(one);
    auto a = call_command("transcribe_zanu_local", R"({"sampleRate":16000,"pcm":[3]})");
    std::string want = c.want ? c.want : rejected;
    if (want == "zanu ASR error 422: ") want += std::string(200, 'q');
    EXPECT_EQ(a.text, want) << c.script;
    if (std::string_view(c.script).find("401") != std::string_view::npos) {
      // The second 401 ends the call, so a bad key cannot cause a loop.
      EXPECT_EQ(one.requests().size(), 2u) << "one retry after a 401";
      EXPECT_EQ(header_of(one.requests()[1], "authorization"), "<none>") << "no key file: no header";
    }
    if (std::string_view(c.script).find("403") != std::string_view::npos) {
      EXPECT_EQ(one.requests().size(), 1u) << "a 403 is not retried";
    }
  }
  EXPECT_NE(log_text().find("[voice-zanu] transcript len=0 head=\"\""), std::string::npos);
}

TEST_F(Daemon, ArgumentRefusals) {
  // Samples must be written as integers from -32768 to 32767. 1.0 and 1e2 have whole values but
  // are refused for their notation.
  for (const char* pcm : {"[32768]", "[-32769]", "[1.0]", "[1e2]", "5", "null"}) {
    auto a = call_command("transcribe_zanu_local", std::string(R"({"sampleRate":16000,"pcm":)") + pcm + "}");
    EXPECT_TRUE(a.text.starts_with("invalid args `pcm` for command `transcribe_zanu_local`: ")) << a.text;
  }
  // The rate must fit in 32 unsigned bits: 4294967296 is one more than the largest value. The
  // error names the argument at fault, here with a valid `pcm` beside it.
  for (const char* rate : {"-1", "4294967296", "1.5", "null"}) {
    auto a = call_command("transcribe_zanu_local", std::string(R"({"pcm":[1],"sampleRate":)") + rate + "}");
    EXPECT_TRUE(a.text.starts_with("invalid args `sampleRate` for command `transcribe_zanu_local`: ")) << a.text;
  }
}

}  // namespace
}  // namespace halm::zanu
