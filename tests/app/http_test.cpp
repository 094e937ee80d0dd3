// The HTTP request layer against a real loopback peer (Python, TLS with an
// openssl-made certificate): what is sent, what is answered, and the safety
// defaults (TLS verified, protocol lists, time-outs, body caps, the loopback rule).
#include "app/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"

namespace halm::http {
namespace {

using testing::LoopbackHttpServer;

Request post(const LoopbackHttpServer& srv, std::string path, std::string body) {
  Request r;
  r.method = "POST";
  r.url = srv.url(path);
  r.body = std::move(body);
  r.ca_file = srv.ca_file();
  r.timeout = std::chrono::seconds(20);
  return r;
}

TEST(Http, PostsTheBodyAndHeadersAndReadsStatusHeadersAndBody) {
  LoopbackHttpServer srv(
      R"({"responses":[{"status":429,"headers":{"Retry-After":" 120 ","X-Two":"a"},"body":"slow down"}]})");
  auto req = post(srv, "/v1/reports?x=1", std::string(3000, 'p'));  // past curl's "Expect: 100-continue" size
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  auto r = perform(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->header("Retry-After"), "120");
  EXPECT_EQ(r->header("x-two"), "a");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  EXPECT_EQ(r->body, "slow down");
  auto got = srv.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/v1/reports?x=1");
  EXPECT_EQ(got[0]["body"], std::string(3000, 'p'));
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(got[0]["headers"]["authorization"], "Bearer t");
  EXPECT_FALSE(got[0]["headers"].contains("expect"));
}

TEST(Http, OneClientServesSeveralRequests) {
  LoopbackHttpServer srv(R"({"responses":[{"status":201},{"status":503}]})");
  auto client = make_client();
  ASSERT_TRUE(client);
  auto a = (*client)->perform(post(srv, "/a", "1"));
  auto b = (*client)->perform(post(srv, "/b", "2"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(b->status, 503);
  EXPECT_EQ(srv.requests().size(), 2u);
}

TEST(Http, CertificatesAreVerifiedByDefault) {
  LoopbackHttpServer srv;
  auto req = post(srv, "/", "x");
  req.ca_file.reset();  // the system's trust store does not know the test certificate
  auto r = perform(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Tls) << r.error().text;
  EXPECT_TRUE(srv.requests().empty());
}

TEST(Http, TheLoopbackRuleSkipsCertificateChecksOnlyTowardsLoopback) {
  LoopbackHttpServer srv(
      R"({"responses":[{"status":200},{"status":302,"headers":{"Location":"https://192.0.2.1/elsewhere"}}]})");
  auto req = post(srv, "/", "x");
  req.ca_file.reset();
  req.tls = TlsMode::LoopbackUnverified;
  auto r = perform(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);

  // A redirect that leaves the machine is refused before any connection is made.
  req.max_redirects = 3;
  auto moved = perform(req);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, Error::Kind::Connect);
  EXPECT_EQ(moved.error().text, "refused to connect to 192.0.2.1: not a loopback address");
}

TEST(Http, ProtocolListsAreEnforced) {
  LoopbackHttpServer srv(R"({})", LoopbackHttpServer::Scheme::Http);
  Request req;
  req.url = srv.url("/plain");
  req.protocols = "https";
  auto r = perform(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Url) << r.error().text;
  EXPECT_TRUE(srv.requests().empty());

  req.protocols = "http,https";
  auto ok = perform(req);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
}

TEST(Http, TimeOutsAndBodyCapsFailTheRequest) {
  LoopbackHttpServer srv(R"({"responses":[{"delay_ms":3000},{"status":200,"body":"0123456789abcdef"}]})");
  auto slow = post(srv, "/", "x");
  slow.timeout = std::chrono::milliseconds(300);
  auto r = perform(slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Timeout) << r.error().text;
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;

  auto capped = post(srv, "/", "x");
  capped.max_body_bytes = 10;
  auto big = perform(capped);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Error::Kind::BodyTooLarge);
  EXPECT_EQ(big.error().text, "response body exceeds 10 bytes");
}

TEST(Http, DiscardingTheBodyStillAnswersStatusAndHeaders) {
  LoopbackHttpServer srv(R"({"default":{"status":500,"headers":{"Retry-After":"7"},"body":"a long body"}})");
  auto req = post(srv, "/", "x");
  req.discard_body = true;
  auto r = perform(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->header("retry-after"), "7");
  EXPECT_EQ(r->body, "");
}

TEST(Http, ARefusedConnectionIsAConnectError) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);  // nothing listens there now
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto r = perform(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Connect) << r.error().text;
}

TEST(Http, LoggableUrlsKeepSchemeHostPortAndPathOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:secret@Reports.Example.com:8443/a/b?token=abc#frag", "https://reports.example.com:8443/a/b"},
      {"https://reports.example.com", "https://reports.example.com:443/"},
      {"http://[::1]/x?y", "http://[::1]:80/x"},
      {"http://127.0.0.1:9/p", "http://127.0.0.1:9/p"},
      {"not a url", "<invalid url>"},
      {"", "<invalid url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.url), c.want) << c.url;
}

TEST(Http, LoopbackHostsAreTheLoopbackNamesAndAddressesOnly) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"localhost.example", "127.evil.example", "0177.0.0.1", "10.0.0.1", "::2", "example.com", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace halm::http
