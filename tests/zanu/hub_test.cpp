// Hub requests: the loopback and retry-after rules, the bearer choice, bodies
// and content types, and every failure text, against a loopback fake hub.
#include "zanu/hub.h"

#include <sys/stat.h>

#include "support/loopback_http_server.h"
#include "zanu_env.h"

namespace halm::zanu {
namespace {

using halm::testing::call_command;
using halm::testing::LoopbackHttpServer;
using test::body_bytes;
using test::header_of;
using test::js;

class Hub : public test::ZanuEnv {};

TEST(HubRules, IsLoopbackUrl) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"https://localhost:8443/v1", true},     {"http://LOCALHOST", true},
      {"https://127.0.0.1/x", true},           {"https://127.0.0.2/", false},
      {"https://[::1]:8443/", true},           {"https://[0:0:0:0:0:0:0:1]/", false},
      {"https://ai.localhost/", true},         {"https://localhostx/", false},
      {"https://localhost@10.0.0.5/", false},  {"https://user@localhost/", true},
      {"localhost:8443/x", true},              {"https:///x", false},
      {"", false},                             {"https://localhost:notaport", true},
      {"https://x.localhost./", false},        {"http://127.0.0.1?q#f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(HubRules, AppendRetryAfter) {
  struct Case {
    long status;
    const char* value;
    const char* suffix;
  } cases[] = {
      {429, "120", " [retry-after=120]"}, {429, " +7 ", " [retry-after=7]"}, {429, "86400", " [retry-after=300]"},
      {429, "-1", ""},                    {429, "Wed, 21 Oct 2015 07:28:00 GMT", ""},
      {429, "", ""},                      {503, "120", ""},
      {429, "1.5", ""},                   {429, "99999999999999999999999", ""},
      {429, "3\x01", ""},                 {429, "+", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(append_retry_after(c.status, {{"retry-after", c.value}}), c.suffix) << c.status << " " << c.value;
  EXPECT_EQ(append_retry_after(429, {}), "");
  EXPECT_EQ(append_retry_after(429, {{"Retry-After", "30"}}), " [retry-after=30]");
}

TEST_F(Hub, KeyFileIsReadTrimmedAndOnlyForTheLocalDaemon) {
  EXPECT_EQ(zanu_key_file(), std::nullopt);
  write_key(" \u3000k-1\n");
  EXPECT_EQ(zanu_key_file(), "k-1");
  write_key(" \n\t");
  EXPECT_EQ(zanu_key_file(), std::nullopt);
  write_key("bad\xff");
  EXPECT_EQ(zanu_key_file(), std::nullopt);
  write_key("k-2");
  EXPECT_EQ(hub_bearer("https://localhost:8443/v1/chat", ""), "k-2");
  EXPECT_EQ(hub_bearer("https://localhost:8443/v1/chat", " "), " ");
  EXPECT_EQ(hub_bearer("https://localhost:9000/v1/chat", ""), std::nullopt);
  EXPECT_EQ(hub_bearer("https://hub.example/v1/chat", ""), std::nullopt);
  // The key never travels over plain http to another machine.
  ::setenv("ZANU_LOCAL_URL", "http://127.0.0.2:8080", 1);
  EXPECT_EQ(hub_bearer("http://127.0.0.2:8080/v1", ""), std::nullopt);
  ::setenv("ZANU_LOCAL_URL", "http://127.0.0.1:8080", 1);
  EXPECT_EQ(hub_bearer("http://127.0.0.1:8080/v1", ""), "k-2");
}

TEST_F(Hub, ProxySendsTheBodyWithDefaultsAndTheDaemonKey) {
  LoopbackHttpServer srv(R"({"default":{"status":200,"body":"ok"}})");
  ::setenv("ZANU_LOCAL_URL", srv.url("").c_str(), 1);
  write_key("daemon-key\n");
  auto a = call_command("zanu_proxy", R"({"url":)" + js(srv.url("/v1/chat")) + R"(,"token":"","body":"héllo"})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "\"ok\"");
  auto b = call_command("zanu_proxy", R"({"url":)" + js(srv.url("/b64")) +
                                          R"(,"token":"page","body":"AAEC/w==","bodyB64":true,"contentType":""})");
  ASSERT_TRUE(b.ok) << b.text;
  auto c = call_command("zanu_proxy", R"({"url":)" + js(srv.url("/plain")) +
                                          R"(,"token":"page","body":"AAEC/w==","bodyB64":false,"contentType":"text/x"})");
  ASSERT_TRUE(c.ok) << c.text;
  auto g = call_command("zanu_get", R"({"url":)" + js(srv.url("/get")) + "}");
  ASSERT_TRUE(g.ok) << g.text;
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(body_bytes(reqs[0]), "héllo");
  EXPECT_EQ(header_of(reqs[0], "content-type"), "application/octet-stream");
  EXPECT_EQ(header_of(reqs[0], "authorization"), "Bearer daemon-key");
  EXPECT_EQ(body_bytes(reqs[1]), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(header_of(reqs[1], "content-type"), "");
  EXPECT_EQ(header_of(reqs[1], "authorization"), "Bearer page");
  EXPECT_EQ(body_bytes(reqs[2]), "AAEC/w==");
  EXPECT_EQ(header_of(reqs[2], "content-type"), "text/x");
  EXPECT_EQ(reqs[3]["method"], "GET");
  EXPECT_EQ(header_of(reqs[3], "authorization"), "Bearer daemon-key");
  EXPECT_EQ(header_of(reqs[3], "content-type"), "<none>");
  EXPECT_NE(log_text().find("[zanu-proxy] POST https://localhost:" + std::to_string(srv.port()) +
                            "/b64 (4 bytes, )"),
            std::string::npos);
}

TEST_F(Hub, ANonEmptyTokenNeverReadsTheKeyFile) {
  LoopbackHttpServer srv(R"({"default":{"status":200,"body":"ok"}})");
  ::setenv("ZANU_LOCAL_URL", srv.url("").c_str(), 1);
  // Opening a FIFO without a writer blocks: a read of the key file would hang the call.
  ASSERT_EQ(::mkfifo((zanu_home() / "data" / "key-halm.txt").c_str(), 0600), 0);
  auto a = call_command("zanu_proxy", R"({"url":)" + js(srv.url("/x")) + R"(,"token":"t0k","body":""})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(header_of(srv.requests().at(0), "authorization"), "Bearer t0k");
}

TEST_F(Hub, ArgumentsAndBase64Refusals) {
  auto a = call_command("zanu_proxy", R"({"url":"https://localhost:1/","body":""})");
  EXPECT_EQ(a.text, "invalid args `token` for command `zanu_proxy`: command zanu_proxy missing required key token");
  auto b = call_command("zanu_proxy", R"({"url":"https://localhost:1/","token":"","body":"YQ","bodyB64":true})");
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(b.text.starts_with("body_b64 decode: ")) << b.text;
}

TEST_F(Hub, BodiesAndStatusTexts) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/bad-utf8","body_b64":"YQD/Yg=="},
    {"match":"/slow","status":429,"headers":{"Retry-After":"30"},"body":"slow down","times":-1},
    {"match":"/gone","status":530,"body":"origin","times":-1},
    {"match":"/moved","status":302,"headers":{"Location":"/elsewhere"},"body":"see there","times":-1},
    {"match":"/chunked","chunks":[{"data":"a"},{"data":"b"}]}
  ]})");
  auto url = [&](const char* p) { return js(srv.url(p)); };
  auto ok = call_command("zanu_proxy", R"({"url":)" + url("/bad-utf8") + R"(,"token":"t","body":""})");
  EXPECT_EQ(ok.text, "\"a\\u0000\xEF\xBF\xBD" "b\"");
  auto slow = call_command("zanu_proxy", R"({"url":)" + url("/slow") + R"(,"token":"t","body":""})");
  EXPECT_EQ(slow.text, "Zanu Hub error (HTTP 429) — slow down [retry-after=30]");
  auto slow_get = call_command("zanu_get", R"({"url":)" + url("/slow") + R"(,"token":null})");
  EXPECT_EQ(slow_get.text, "HTTP 429: slow down");
  const std::string gone_url = "https://localhost:" + std::to_string(srv.port()) + "/gone?secret=1";
  auto gone = call_command("zanu_proxy", R"({"url":)" + js(gone_url) + R"(,"token":"t","body":""})");
  EXPECT_EQ(gone.text,
            "Zanu Hub origin unreachable (Cloudflare 530 / 1016). The hub at localhost is down or the origin is behind "
            "a DNS issue. Check the Zanu service or Settings → Zanu Hub URL.");
  auto gone_get = call_command("zanu_get", R"({"url":)" + js(gone_url) + "}");
  EXPECT_EQ(gone_get.text,
            "Zanu Hub origin unreachable (Cloudflare 530 / 1016). The hub at localhost is down or behind a DNS issue. "
            "Check Settings → Zanu Hub URL or wait + retry.");
  auto moved = call_command("zanu_get", R"({"url":)" + url("/moved") + "}");
  EXPECT_EQ(moved.text, "HTTP 302: see there");
  auto moved_post = call_command("zanu_proxy", R"({"url":)" + url("/moved") + R"(,"token":"t","body":""})");
  EXPECT_EQ(moved_post.text, "Zanu Hub error (HTTP 302) — see there");
  auto chunked = call_command("zanu_proxy", R"({"url":)" + url("/chunked") + R"(,"token":"t","body":""})");
  EXPECT_EQ(chunked.text, "\"ab\"");
  EXPECT_NE(log_text().find("content-length=none"), std::string::npos);
  for (const auto& r : srv.requests()) EXPECT_NE(r["path"], "/elsewhere");  // redirects are answered, not followed
}

TEST_F(Hub, RefusedConnectionsAreWordedByWhereTheyPointed) {
  // A port that was just free on each address: nothing listens there.
  unsigned free_port;
  {
    LoopbackHttpServer probe("{}", LoopbackHttpServer::Scheme::Http);
    free_port = probe.port();
  }
  const std::string local = "http://localhost:" + std::to_string(free_port) + "/v1";
  const std::string remote = "http://127.0.0.2:" + std::to_string(free_port) + "/v1";
  auto a = call_command("zanu_proxy", R"({"url":)" + js(local) + R"(,"token":"","body":""})");
  EXPECT_EQ(a.text,
            "POST localhost — the local Zanu daemon is not running. Nothing is listening on this machine at that "
            "address. Open Settings → AI Models → Zanu (local) to start or repair it.");
  auto b = call_command("zanu_get", R"({"url":)" + js(remote) + "}");
  EXPECT_EQ(b.text,
            "GET 127.0.0.2 — couldn't reach the host (DNS / network failure). Check Settings → Zanu Hub URL, the Zanu "
            "service status, or your internet connection.");
  http::Error timeout{http::Error::Kind::Timeout, "Connection timed out after 5001 milliseconds"};
  EXPECT_EQ(describe_http_error("POST", "https://localhost:8443/x", timeout),
            "POST localhost timed out — the local Zanu daemon is not answering. It may still be starting up; check "
            "Settings → AI Models → Zanu (local).");
  EXPECT_EQ(describe_http_error("GET", "https://hub.example/x", timeout),
            "GET hub.example timed out. Zanu Hub may be unreachable or overloaded. Check Settings → Zanu Hub URL or "
            "retry in a moment.");
  http::Error other{http::Error::Kind::Transfer, "Recv failure: Connection reset by peer"};
  EXPECT_EQ(describe_http_error("GET", "not a url", other),
            "GET not a url failed — Recv failure: Connection reset by peer");
  http::Error words{http::Error::Kind::Transfer, "dns error: no such host"};
  EXPECT_TRUE(describe_http_error("GET", "https://h.example/", words).find("couldn't reach the host") !=
              std::string::npos);
}

TEST_F(Hub, TheHostLogHoldsNoQueryUserInfoKeyOrToken) {
  LoopbackHttpServer srv(R"({"default":{"status":200,"body":"fine"}})");
  ::setenv("ZANU_LOCAL_URL", srv.url("").c_str(), 1);
  write_key("KEYFILE-SECRET");
  const std::string url =
      "https://user:PASSWORD-SECRET@localhost:" + std::to_string(srv.port()) + "/v1/chat?api_key=QUERY-SECRET#FRAG";
  ASSERT_TRUE(call_command("zanu_proxy", R"({"url":)" + js(url) + R"(,"token":"","body":"{}"})").ok);
  ASSERT_TRUE(call_command("zanu_get", R"({"url":)" + js(url) + R"(,"token":"TOKEN-SECRET"})").ok);
  const std::string log = log_text();
  EXPECT_NE(log.find("[zanu-proxy] GET https://localhost:" + std::to_string(srv.port()) + "/v1/chat → 200"),
            std::string::npos)
      << log;
  for (const char* secret : {"PASSWORD", "QUERY-SECRET", "FRAG", "KEYFILE", "TOKEN-SECRET", "user:"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

}  // namespace
}  // namespace halm::zanu
