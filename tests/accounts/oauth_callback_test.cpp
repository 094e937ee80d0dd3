// Reading the OAuth redirect's request line, the peer check and the pages.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "accounts/oauth_loopback.h"

using namespace halm::accounts::oauth_loopback;

namespace {
using O = std::optional<std::string>;
constexpr auto N = std::nullopt;
}  // namespace

TEST(OAuthCallback, ParseTable) {
  const std::string missing = "callback URL had no ?code=... \u2014 OAuth server may not have completed the flow";
  struct Row {
    std::string line;
    OAuthCallbackResult want;
  };
  // Expected values are in the order code, state, error, error_description. The rows fix these
  // rules: the request splits at Unicode blanks as well, the query starts at the first "?", names
  // are decoded before they are compared and are case-sensitive, a repeated name takes its last
  // value, and a name without "=" gives an empty string, not null. The method and path are not
  // judged here, so "POST /other" fails just for its missing query.
  const std::vector<Row> rows = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n", {O("abc"), O("xyz"), N, N}},
      {"GET /callback HTTP/1.1\r\n", {N, N, O("missing_query"), O(missing)}},
      {"POST /other HTTP/1.1", {N, N, O("missing_query"), O(missing)}},
      {"GET", {N, N, O("malformed_request"), O("malformed callback request")}},
      {"", {N, N, O("malformed_request"), O("malformed callback request")}},
      {"  \t GET  \u3000 /callback?code=1  HTTP/1.1", {O("1"), N, N, N}},
      {"GET /callback?error=access_denied&error_description=User+denied%20access HTTP/1.1",
       {N, N, O("access_denied"), O("User denied access")}},
      {"GET /callback?error=a&error=b HTTP/1.1", {N, N, O("b"), N}},
      {"GET /callback?code HTTP/1.1", {O(""), N, N, N}},
      {"GET /callback?foo=1&Code=2 HTTP/1.1", {N, N, N, N}},
      {"GET /callback?&&code=1&&state=&& HTTP/1.1", {O("1"), O(""), N, N}},
      {"GET /callback?state=a?b=c&code=x?y HTTP/1.1", {O("x?y"), O("a?b=c"), N, N}},
      {"GET /callback?c%6fde=%41 HTTP/1.1", {O("A"), N, N, N}},
      {"GET /callback/?error=x HTTP/1.1", {N, N, O("x"), N}},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_callback(r.line), r.want) << r.line;
}

TEST(OAuthCallback, UrlDecodeTable) {
  // "%+4": a sign is no hex digit, so the "%" stays and the "+" is a blank as anywhere else.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"%41", "A"},     {"%c3%a9", "\u00e9"}, {"%zz", "%zz"},       {"%4", "%4"},     {"%", "%"},
      {"%FF", "\uFFFD"}, {"%+4", "% 4"},     {"a+b", "a b"},       {"%2B", "+"},     {"%\u00e9", "%\u00e9"},
      {"100%", "100%"}, {"%%41", "%A"},      {"\xff", "\uFFFD"},   {"", ""},
  };
  // Decoding is a single pass. In "%%41" the first "%" is followed by "%4", no hex pair, so it
  // stays, and "%41" then gives "A". Escapes produce bytes that are read as UTF-8 together:
  // "%c3%a9" is one letter, while a lone "%FF" becomes the replacement character.
  for (const auto& [in, want] : rows) EXPECT_EQ(url_decode(in), want) << in;
}

TEST(OAuthCallback, MethodAndPath) {
  // The path loses its query but keeps its trailing slash and its case, so a caller comparing it
  // with "/callback" sees "/Callback" as different. Missing parts come back empty.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"GET /callback/?error=x HTTP/1.1", "GET", "/callback/"},
      {"POST /callback HTTP/1.1", "POST", "/callback"},
      {"GET", "GET", ""},
      {"", "", ""},
      {"GET /Callback?x HTTP/1.1", "GET", "/Callback"},
  };
  for (const auto& [line, method, path] : rows) {
    auto [m, p] = method_and_path(line);
    EXPECT_EQ(m, method) << line;
    EXPECT_EQ(p, path) << line;
  }
}

TEST(OAuthCallback, PeerCheck) {
  auto v4 = [](const char* a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, a, &s.sin_addr);
    return is_loopback_peer(reinterpret_cast<sockaddr*>(&s), sizeof s);
  };
  auto v6 = [](const char* a) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    inet_pton(AF_INET6, a, &s.sin6_addr);
    return is_loopback_peer(reinterpret_cast<sockaddr*>(&s), sizeof s);
  };
  EXPECT_TRUE(v4("127.0.0.1"));
  EXPECT_TRUE(v4("127.255.3.4"));
  EXPECT_FALSE(v4("128.0.0.1"));
  EXPECT_FALSE(v4("10.0.0.1"));
  EXPECT_TRUE(v6("::1"));
  // An IPv4 client on a dual-stack IPv6 socket appears in this mapped form, so the embedded IPv4
  // address has to be judged by the IPv4 rule.
  EXPECT_TRUE(v6("::ffff:127.0.0.9"));
  EXPECT_FALSE(v6("::ffff:192.168.0.1"));
  EXPECT_FALSE(v6("::2"));
  // A peer whose address is not available counts as foreign.
  EXPECT_FALSE(is_loopback_peer(nullptr, 0));
}

TEST(OAuthCallback, PagesAndResultForm) {
  // size() counts bytes, so the dash in the title counts as three. An edit to either page needs
  // its number here changed too.
  EXPECT_EQ(kAuthorizedPage.size(), 489u);
  EXPECT_EQ(kFailurePage.size(), 479u);
  EXPECT_NE(kAuthorizedPage.find("<title>Halm \u2014 Authorized</title>"), std::string_view::npos);
  EXPECT_NE(kFailurePage.find("Check the Halm window for details."), std::string_view::npos);
  EXPECT_EQ(serialize_oauth_result({O("c"), N, O("e\""), N}),
            R"({"code":"c","state":null,"error":"e\"","error_description":null})");
}
