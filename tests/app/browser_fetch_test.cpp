// `browser_fetch_url` against a scripted site on the one loopback address test
// mode lets it reach: what it follows, what it refuses, where it stops.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/network.h"
#include "support/command_harness.h"
#include "support/loopback_http_server.h"

using halm::testing::call_command;
using halm::testing::LoopbackHttpServer;
using nlohmann::json;

namespace {

// Builds one scripted answer whose Location header sends the client on to `to`. The redirect
// chains and the default answer of the HTTPS test are both made from it.
json redirect(const std::string& from, const std::string& to) {
  return {{"match", from}, {"times", -1}, {"status", 302}, {"headers", {{"Location", to}}}};
}

class BrowserFetch : public ::testing::Test {
 protected:
  // The network mode outlives a single test, and the offline test leaves it switched, so it is put
  // back before each test along with the test-mode variable.
  void SetUp() override {
    ::setenv("HALM_TEST_MODE", "1", 1);
    halm::network::reset_network_mode_for_tests();
  }
  void TearDown() override { ::unsetenv("HALM_TEST_MODE"); }

  // `extra` is taken by value, so adding the URL does not touch the caller's object. On success
  // the answer's text is a JSON record to parse; on failure it is a plain message, which is why
  // `ok` is asserted before any parsing.
  static halm::testing::Answer fetch(const std::string& url, json extra = json::object()) {
    extra["url"] = url;
    return call_command("browser_fetch_url", extra.dump());
  }
};

TEST_F(BrowserFetch, FollowsUpToFiveRedirectsAndRefusesWhatIsNotThePublicWeb) {
  // Stands for an unrelated service on the user's machine. Its request log is read at the end to
  // show that neither a redirect nor a direct URL got through to it.
  LoopbackHttpServer inside("{}", LoopbackHttpServer::Scheme::Http, "127.0.0.1");
  json responses = json::array();
  // Hops run from /five/0/ to /five/5/. No entry matches /five/5/, so the default page answers
  // after exactly five redirects.
  for (int i = 0; i < 5; ++i) responses.push_back(redirect("/five/" + std::to_string(i) + "/", "/five/" + std::to_string(i + 1) + "/"));
  // The same chain with one more hop: reaching /six/6/ would take a sixth redirect, one past the
  // limit.
  for (int i = 0; i < 6; ++i) responses.push_back(redirect("/six/" + std::to_string(i) + "/", "/six/" + std::to_string(i + 1) + "/"));
  responses.push_back(redirect("/to-file", "file:///etc/hostname"));
  responses.push_back(redirect("/to-loopback", inside.url("/inside")));
  responses.push_back({{"match", "/latin"}, {"times", -1}, {"headers", {{"Content-Type", "text/html; charset=ISO-8859-1"}}}, {"body_b64", "Y2Fm6Q=="}});
  // 6 MiB of text, chosen to exceed the 5 MiB default cap that is checked below.
  responses.push_back({{"match", "/big"}, {"times", -1}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", std::string(6 << 20, 'a')}});
  json script = {{"responses", responses}, {"default", {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<p>landed</p>"}}}};
  LoopbackHttpServer site(script.dump(), LoopbackHttpServer::Scheme::Http, "127.0.0.2");

  auto five = fetch(site.url("/five/0/"));
  ASSERT_TRUE(five.ok) << five.text;
  json a = json::parse(five.text);
  EXPECT_EQ(a["finalUrl"], site.url("/five/5/"));
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["body"], "<p>landed</p>");
  EXPECT_EQ(a["truncated"], false);
  // No cookies and no credentials go out, and the agent is the reader's own.
  for (const auto& r : site.requests()) {
    EXPECT_FALSE(r["headers"].contains("cookie")) << r.dump();
    EXPECT_FALSE(r["headers"].contains("authorization")) << r.dump();
    EXPECT_NE(r["headers"].value("user-agent", "").find("halm-reader"), std::string::npos) << r.dump();
  }

  // `error_part` is searched for inside the answer, so the wording around it may change without
  // breaking the case.
  struct Case {
    std::string url, error_part;
  } refused[] = {
      {site.url("/six/0/"), "too many redirects"},
      {site.url("/to-file"), "file"},
      {site.url("/to-loopback"), "refused to connect to 127.0.0.1: not a public address"},
      {inside.url("/direct"), "refused to connect to 127.0.0.1: not a public address"},
      {"http://[::1]:9/", "refused to connect to ::1: not a public address"},
      {"http://169.254.169.254/latest/meta-data/", "refused to connect to 169.254.169.254: not a public address"},
      {"http://10.0.0.1/", "refused to connect to 10.0.0.1: not a public address"},
      {"file:///etc/hostname", "only http and https"},
      {"halm://localhost/index.html", "only http and https"},
  };
  for (const auto& c : refused) {
    auto r = fetch(c.url);
    EXPECT_FALSE(r.ok) << c.url << " → " << r.text;
    EXPECT_NE(r.text.find(c.error_part), std::string::npos) << c.url << " → " << r.text;
  }
  // The error texts alone would not prove that nothing was sent. The address has to be refused
  // before a request goes out, on a redirect hop as well as on the first URL.
  EXPECT_TRUE(inside.requests().empty()) << "a loopback service other than the fixture was reached";

  // The body comes back as UTF-8 whatever charset the page declared, so the Latin-1 page must
  // yield U+00E9 for its last letter.
  auto latin = fetch(site.url("/latin"));
  ASSERT_TRUE(latin.ok) << latin.text;
  EXPECT_EQ(json::parse(latin.text)["body"], "caf\u00e9");

  auto big = fetch(site.url("/big"));
  ASSERT_TRUE(big.ok) << big.text.substr(0, 200);
  json b = json::parse(big.text);
  EXPECT_EQ(b["truncated"], true);
  // An oversized page is a success cut at the cap, not an error: 5 << 20 is 5242880 bytes of the
  // 6291456 served.
  EXPECT_EQ(b["body"].get<std::string>().size(), std::size_t{5} << 20);
  // A smaller `maxBytes` lowers the cap for this one call.
  auto small = fetch(site.url("/big"), {{"maxBytes", 1000}});
  ASSERT_TRUE(small.ok);
  EXPECT_EQ(json::parse(small.text)["body"].get<std::string>().size(), 1000u);
}

TEST_F(BrowserFetch, HttpsPagesAreVerifiedAgainstTheTrustedAuthority) {
  LoopbackHttpServer secure(R"({"default": {"status": 200, "headers": {"Content-Type": "text/html; charset=utf-8"}, "body": "<p>sealed</p>"}})",
                            LoopbackHttpServer::Scheme::Https, "127.0.0.2");
  // The plain site answers with a redirect to the HTTPS one, so the second hop has to pass
  // certificate checks too.
  json script = {{"default", redirect("", secure.url("/after-redirect"))}};
  LoopbackHttpServer plain(script.dump(), LoopbackHttpServer::Scheme::Http, "127.0.0.2");

  // The system store does not know the fixture's certificate: no page, and nothing read.
  ::unsetenv("HALM_TEST_BROWSER_CA_FILE");
  auto untrusted = fetch(secure.url("/"));
  EXPECT_FALSE(untrusted.ok) << untrusted.text;
  EXPECT_NE(untrusted.text.find("certificate"), std::string::npos) << untrusted.text;

  ::setenv("HALM_TEST_BROWSER_CA_FILE", secure.ca_file().c_str(), 1);
  // Both fetches run while the variable is set, and the assertions wait until it is removed, so a
  // failing one cannot leave the extra authority in place for later tests.
  auto direct = fetch(secure.url("/page"));
  auto upgraded = fetch(plain.url("/start"));
  ::unsetenv("HALM_TEST_BROWSER_CA_FILE");
  ASSERT_TRUE(direct.ok) << direct.text;
  json a = json::parse(direct.text);
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["finalUrl"], secure.url("/page"));
  EXPECT_EQ(a["body"], "<p>sealed</p>");
  ASSERT_TRUE(upgraded.ok) << upgraded.text;
  EXPECT_EQ(json::parse(upgraded.text)["finalUrl"], secure.url("/after-redirect"));
  // Two requests: /page and /after-redirect. The untrusted attempt ended before any HTTP request
  // was recorded.
  EXPECT_EQ(secure.requests().size(), 2u);
}

TEST_F(BrowserFetch, TheFixtureAddressIsRefusedOutsideTestModeAndEverythingInOffline) {
  LoopbackHttpServer site(R"({"default": {"status": 200, "body": "<p>hello</p>"}})", LoopbackHttpServer::Scheme::Http, "127.0.0.2");
  ::unsetenv("HALM_TEST_MODE");
  // Without test mode the fixture's address is treated like any other loopback address.
  auto r = fetch(site.url("/"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("refused to connect to 127.0.0.2"), std::string::npos) << r.text;
  ::setenv("HALM_TEST_MODE", "1", 1);
  ASSERT_TRUE(call_command("set_network_mode", R"({"mode":"offline"})").ok);
  // Test mode is back on here, so the address is allowed again and the refusal can come from the
  // offline mode alone, as its different text shows.
  r = fetch(site.url("/"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("Offline"), std::string::npos) << r.text;
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(BrowserFetch, AStallingSiteIsCutOffByTheTimeCap) {
  // The answer is held back for 30 seconds, so the cap must be shorter than that: a longer one
  // would let "late" arrive and the call succeed.
  LoopbackHttpServer site(R"({"default": {"status": 200, "body": "late", "delay_ms": 30000}})", LoopbackHttpServer::Scheme::Http, "127.0.0.2");
  auto r = fetch(site.url("/slow"));
  EXPECT_FALSE(r.ok) << r.text;
  EXPECT_NE(r.text.find("timed out"), std::string::npos) << r.text;
}

}  // namespace
