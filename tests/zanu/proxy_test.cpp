// The HTTP proxy and upload commands, and the model registry search, against
// loopback fakes.
#include "zanu/proxy.h"

#include "support/loopback_http_server.h"
#include "zanu_env.h"

namespace halm::zanu {
namespace {

using halm::testing::call_command;
using halm::testing::LoopbackHttpServer;
using test::body_bytes;
using test::header_of;
using test::js;

class Proxy : public test::ZanuEnv {
 protected:
  // Method and url are quoted here, but headers and extra go in as raw JSON, so tests can pass
  // wrong types. A non-empty extra must start with its own comma.
  static std::string req(const std::string& method, const std::string& url, const std::string& headers = "{}",
                         const std::string& extra = "") {
    return R"({"method":)" + js(method) + R"(,"url":)" + js(url) + R"(,"headers":)" + headers + extra + "}";
  }
};

TEST_F(Proxy, MethodsAndHeaderRefusals) {
  LoopbackHttpServer srv(R"({"default":{"status":200,"body":"ok"}})");
  // The lower-case method reaches the server as GET, and the log line shows the path without the
  // query x=1.
  auto a = call_command("proxy_http_request", req("get", srv.url("/a?x=1")));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(srv.requests().at(0)["method"], "GET");
  EXPECT_NE(log_text().find("[proxy_http] GET https://localhost:" + std::to_string(srv.port()) + "/a → 200 - (2 bytes)"),
            std::string::npos)
      << log_text();
  // An empty method, a space or a quote is refused under the method prefix, unlike header faults,
  // which come back under send.
  for (const char* bad : {"", "GE T", "G\"ET"}) {
    auto b = call_command("proxy_http_request", req(bad, srv.url("/b")));
    EXPECT_TRUE(b.text.starts_with("method: ")) << b.text;
  }
  // The refused headers hold a line break, a NUL, a space in the name or an empty name. A line
  // break let through would start a second header on the wire.
  for (const char* headers : {R"({"X-A":"v\r\nX-Injected: 1"})", R"({"X-A":"v\nw"})", R"({"X A":"v"})",
                              R"({"X-A":"v\u0000"})", R"({"":"v"})"}) {
    auto c = call_command("proxy_http_request", req("POST", srv.url("/c"), headers, R"(,"body":"x")"));
    EXPECT_TRUE(c.text.starts_with("send: ")) << headers << " → " << c.text;
  }
  EXPECT_EQ(srv.requests().size(), 1u) << "nothing is sent for a refused method or header";
  // Wrong argument types are reported with the argument and command named. Null is not taken as an
  // empty map.
  auto d = call_command("proxy_http_request", req("GET", srv.url("/d"), R"({"x":5})"));
  EXPECT_EQ(d.text, "invalid args `headers` for command `proxy_http_request`: invalid type: integer `5`, expected a string");
  auto e = call_command("proxy_http_request", req("GET", srv.url("/d"), "null"));
  EXPECT_EQ(e.text, "invalid args `headers` for command `proxy_http_request`: invalid type: null, expected a map");
}

TEST_F(Proxy, TheDaemonKeyGoesOnlyWhereThePageSentNoAuthorization) {
  LoopbackHttpServer srv(R"({"default":{"status":200}})");
  ::setenv("ZANU_LOCAL_URL", srv.url("").c_str(), 1);
  write_key("dk");
  // The server is the configured local daemon here, so its key goes out as a bearer token.
  ASSERT_TRUE(call_command("proxy_http_request", req("GET", srv.url("/1"))).ok);
  // The page's own header wins, and its name is matched without regard to case.
  ASSERT_TRUE(call_command("proxy_http_request", req("GET", srv.url("/2"), R"({"aUTHORIZATION":"Basic page"})")).ok);
  ::setenv("ZANU_LOCAL_URL", "https://localhost:1", 1);
  // The local URL now names another port, so the same server no longer counts as the daemon and
  // gets no key.
  ASSERT_TRUE(call_command("proxy_http_request", req("GET", srv.url("/3"))).ok);
  auto r = srv.requests();
  EXPECT_EQ(header_of(r[0], "authorization"), "Bearer dk");
  EXPECT_EQ(header_of(r[1], "authorization"), "Basic page");
  EXPECT_EQ(header_of(r[2], "authorization"), "<none>");
}

TEST_F(Proxy, ResponseHeadersAndBodies) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/cookies","headers":[["Set-Cookie","a=1"],["Set-Cookie","b=2"],["Content-Type","text/plain"],
                                   ["X-Latin","caf\u00e9"],["Content-Encoding","identity"]],"body":"c"},
    {"match":"/ffe","body_b64":"//4=","headers":{"Content-Type":"t\u00e9xt/bin"}},
    {"match":"/missing","status":404,"body":"nope"}
  ]})");
  auto a = call_command("proxy_http_request", req("GET", srv.url("/cookies")));
  ASSERT_TRUE(a.ok) << a.text;
  auto j = nlohmann::json::parse(a.text);
  // Of two headers with the same name the later value is kept, since the answer's map has one
  // entry per name.
  EXPECT_EQ(j["headers"]["set-cookie"], "b=2");
  EXPECT_EQ(j["content_type"], "text/plain");
  // A header whose value is not ASCII is left out of the map. The same fault in Content-Type gives
  // a null content_type further down.
  EXPECT_FALSE(j["headers"].contains("x-latin"));
  for (const char* dropped : {"content-length", "transfer-encoding", "content-encoding"})
    EXPECT_FALSE(j["headers"].contains(dropped)) << dropped;
  // The raw text is compared because the order of the keys would be lost in the parsed object.
  EXPECT_TRUE(a.text.starts_with(R"({"status":200,"body":"c","ok":true,"content_type":"text/plain","headers":{)"));
  auto b = call_command("proxy_http_request", req("GET", srv.url("/ffe")));
  auto jb = nlohmann::json::parse(b.text);
  // The base64 body is the two bytes FF FE. Neither is valid UTF-8, so each becomes U+FFFD, which
  // is EF BF BD.
  EXPECT_EQ(jb["body"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(jb["content_type"].is_null());
  // A null body is accepted as no body. A 404 is still a completed call: the command succeeds, and
  // only the ok field inside the answer is false.
  auto c = call_command("proxy_http_request", req("GET", srv.url("/missing"), "{}", R"(,"body":null)"));
  ASSERT_TRUE(c.ok) << c.text;
  auto jc = nlohmann::json::parse(c.text);
  EXPECT_EQ(jc["status"], 404);
  EXPECT_EQ(jc["ok"], false);
  EXPECT_EQ(jc["body"], "nope");
  ASSERT_TRUE(call_command("proxy_http_request", req("PUT", srv.url("/put"), "{}", R"(,"body":"é")")).ok);
  auto last = srv.requests().back();
  EXPECT_EQ(last["method"], "PUT");
  EXPECT_EQ(body_bytes(last), "é");
  EXPECT_EQ(header_of(last, "content-type"), "<none>") << "no content type is added for a body";
}

TEST_F(Proxy, CertificatesRedirectsAndSchemes) {
  LoopbackHttpServer v4(R"({"default":{"body":"v4"}})");
  LoopbackHttpServer v6(R"({"default":{"body":"v6"}})", LoopbackHttpServer::Scheme::Https, "::1");
  LoopbackHttpServer remote(R"({"default":{"body":"remote"}})", LoopbackHttpServer::Scheme::Https, "127.0.0.2");
  EXPECT_TRUE(call_command("proxy_http_request", req("GET", v4.url("/"))).ok);
  auto six = call_command("proxy_http_request", req("GET", v6.url("/")));
  EXPECT_TRUE(six.ok) << six.text;
  auto far = call_command("proxy_http_request", req("GET", remote.url("/")));
  EXPECT_TRUE(far.text.starts_with("send: ")) << far.text;
  EXPECT_TRUE(remote.requests().empty());
  // The same server that the proxy has just reached is refused for an upload.
  auto upload_local = call_command("service_upload", R"({"url":)" + js(v4.url("/u")) +
                                                         R"(,"headers":{},"filename":"a","mime":"text/plain","dataB64":""})");
  EXPECT_TRUE(upload_local.text.starts_with("send: ")) << "uploads always verify: " << upload_local.text;

  // Each path /r/i/ redirects to /r/i+1/ for i from 1 to 11, and /r/12/ falls through to the
  // default body. The closing slash keeps /r/1/ from matching /r/10/ or /r/11/.
  std::string chain = R"({"responses":[)";
  for (int i = 1; i <= 11; ++i)
    chain += (i > 1 ? "," : "") + std::string(R"({"match":"/r/)") + std::to_string(i) +
             R"(/","status":302,"headers":{"Location":"/r/)" + std::to_string(i + 1) + R"(/"},"times":-1})";
  chain += R"(],"default":{"body":"landed"}})";
  LoopbackHttpServer hops(chain, LoopbackHttpServer::Scheme::Http);
  // Starting at 2 takes ten redirects to reach 12, which is the most that is followed.
  auto ten = call_command("proxy_http_request", req("GET", hops.url("/r/2/")));
  ASSERT_TRUE(ten.ok) << ten.text;
  EXPECT_EQ(nlohmann::json::parse(ten.text)["body"], "landed");
  // Starting at 1 needs an eleventh redirect, so the call fails instead of returning the last 302.
  auto eleven = call_command("proxy_http_request", req("GET", hops.url("/r/1/")));
  EXPECT_TRUE(eleven.text.starts_with("send: ")) << eleven.text;
  // Other schemes and text that is no URL fail in the same way as a broken connection.
  for (const char* url : {"file:///etc/passwd", "ftp://localhost/x", "not a url"}) {
    auto f = call_command("proxy_http_request", req("GET", url));
    EXPECT_TRUE(f.text.starts_with("send: ")) << url << " → " << f.text;
  }
  // The host is compared as a whole and without regard to case, so a name under localhost does not
  // count.
  EXPECT_TRUE(proxy_loopback_url("https://LOCALHOST:1/"));
  EXPECT_TRUE(proxy_loopback_url("http://[::1]/"));
  EXPECT_FALSE(proxy_loopback_url("https://127.0.0.2/"));
  EXPECT_FALSE(proxy_loopback_url("https://ai.localhost/"));
}

TEST_F(Proxy, UploadSendsOneCheckedFormPart) {
  LoopbackHttpServer srv(R"({"default":{"status":201,"headers":{"Content-Type":"application/json","X-Kept":"no"},"body":"{}"}})",
                         LoopbackHttpServer::Scheme::Http);
  // The quotes in the fixed file name are there for the escaping check below.
  auto up = [&](const std::string& data, const std::string& mime, const std::string& headers = "{}") {
    return call_command("service_upload", R"({"url":)" + js(srv.url("/up")) + R"(,"headers":)" + headers +
                                              R"(,"filename":"notes \"1\".txt","mime":)" + js(mime) +
                                              R"(,"dataB64":)" + js(data) + "}");
  };
  // YQ== is the single byte a, which the log line below counts as 1 byte.
  auto a = up("YQ==", "image/png", R"({"X-Token":"t"})");
  ASSERT_TRUE(a.ok) << a.text;
  // The full answer is compared: X-Kept was sent by the server, yet headers stays empty for
  // uploads.
  EXPECT_EQ(a.text, R"({"status":201,"body":"{}","ok":true,"content_type":"application/json","headers":{}})");
  // Empty data is a valid upload of zero bytes, not an error.
  auto b = up("", "text/plain; charset=utf-8", R"({"Content-Type":"application/x-page"})");
  ASSERT_TRUE(b.ok) << b.text;
  // Base64 must carry its padding, and the mime value needs both a type and a subtype.
  EXPECT_TRUE(up("YQ", "text/plain").text.starts_with("data_b64 decode: "));
  EXPECT_TRUE(up("YQ==", "").text.starts_with("mime: "));
  EXPECT_TRUE(up("YQ==", "image").text.starts_with("mime: "));
  auto reqs = srv.requests();
  // Just the two good uploads arrived; the three refused ones sent nothing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(header_of(reqs[0], "x-token"), "t");
  // The fake reads the form with Python's own MIME parser.
  ASSERT_EQ(reqs[0]["form"].size(), 1u);
  const auto& part = reqs[0]["form"][0];
  EXPECT_EQ(part["name"], "file");
  EXPECT_EQ(part["filename"], "notes %221%22.txt");  // quotes escaped as browsers send them
  EXPECT_EQ(part["content_type"], "image/png");
  EXPECT_EQ(part["data_b64"], "YQ==");
  EXPECT_EQ(reqs[1]["form"][0]["data_b64"], "");
  EXPECT_EQ(reqs[1]["form"][0]["content_type"], "text/plain; charset=\"utf-8\"");  // as Python writes it back
  EXPECT_TRUE(header_of(reqs[0], "content-type").starts_with("multipart/form-data; boundary="));
  // A page's Content-Type goes out beside the form's, after it.
  std::vector<std::string> types;
  // The header list keeps repeated names in the order sent, so both Content-Type values can be
  // seen.
  for (const auto& h : reqs[1]["header_list"])
    if (h[0] == "content-type") types.push_back(h[1]);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_TRUE(types[0].starts_with("multipart/form-data; boundary=")) << types[0];
  EXPECT_EQ(types[1], "application/x-page");
  EXPECT_NE(log_text().find("[service_upload] POST " + srv.url("/up") + " (1 bytes) → 201 (2 byte body)"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("(0 bytes) → 201"), std::string::npos);
}

// ---------------------------------------------------------------- registry search

class Search : public test::ZanuEnv {
 protected:
  // Starts the fake first, because its URL and CA file are what the variables must hold. The
  // caller has to keep the returned pointer for as long as it searches; dropping it destroys the
  // fake.
  std::unique_ptr<LoopbackHttpServer> registry(const std::string& script) {
    auto srv = std::make_unique<LoopbackHttpServer>(script);
    ::setenv("HALM_TEST_MODE", "1", 1);
    ::setenv("HALM_TEST_MODEL_REGISTRY_ORIGIN", srv->url("").c_str(), 1);
    ::setenv("HALM_TEST_ZANU_EXTRA_CA_FILE", srv->ca_file().c_str(), 1);
    return srv;
  }
};

TEST_F(Search, PostureTable) {
  auto srv = registry(R"({"default":{"body":"[]"}})");
  const std::string refused =
      "network posture is Offline — Hugging Face search stays on-machine; switch to Online in Settings → Performance "
      "to search the registry";
  // No mode has been set yet, and that is refused with the same text as offline.
  EXPECT_EQ(call_command("hf_model_search", R"({"query":"q"})").text, refused);
  network::set_network_mode("offline");
  EXPECT_EQ(call_command("hf_model_search", R"({"query":"q"})").text, refused);
  // Both refusals happen before any connection is made.
  EXPECT_TRUE(srv->requests().empty());
  network::set_network_mode("llm-local");
  // The answer is a JSON string that holds the registry's body as text, so an empty array comes
  // back inside quotes.
  EXPECT_EQ(call_command("hf_model_search", R"({"query":"q"})").text, "\"[]\"");
  network::set_network_mode("online");
  EXPECT_EQ(call_command("hf_model_search", R"({"query":"q"})").text, "\"[]\"");
}

TEST_F(Search, QueryLimitAndAnswers) {
  auto srv = registry(R"({"responses":[{"match":"moved","status":301,"headers":{"Location":"/elsewhere"},"times":-1}],
                          "default":{"body":"[]"}})");
  network::set_network_mode("online");
  struct Case {
    std::string args;
    std::string path;
  } cases[] = {
      {R"({"query":"small chat"})", "/api/models?search=small%20chat&filter=gguf&sort=downloads&limit=8"},
      {R"({"query":"m","limit":null})", "/api/models?search=m&filter=gguf&sort=downloads&limit=8"},
      {R"({"query":"m","limit":50})", "/api/models?search=m&filter=gguf&sort=downloads&limit=20"},
      {R"({"query":"m","limit":0})", "/api/models?search=m&filter=gguf&sort=downloads&limit=0"},
      {R"({"query":"\u00fc"})", "/api/models?search=%C3%BC&filter=gguf&sort=downloads&limit=8"},
      {R"({"query":"Az09-._~"})", "/api/models?search=Az09-._~&filter=gguf&sort=downloads&limit=8"},
      {R"({"query":""})", "/api/models?search=&filter=gguf&sort=downloads&limit=8"},
  };
  // A missing or null limit means 8, and 50 is lowered to 20, while 0 is passed on as it is. An
  // empty query is still sent.
  for (const auto& c : cases) {
    auto a = call_command("hf_model_search", c.args);
    EXPECT_EQ(a.text, "\"[]\"") << c.args;
    EXPECT_EQ(srv->requests().back()["path"], c.path) << c.args;
  }
  // The query is cut to 120 characters before it is escaped. The 200 é's are 400 bytes, and 120
  // whole ones remain, each as %C3%A9, so no character is split.
  std::string long_query;
  for (int i = 0; i < 200; ++i) long_query += "\u00e9";
  ASSERT_TRUE(call_command("hf_model_search", R"({"query":)" + js(long_query) + "}").ok);
  const std::string path = srv->requests().back()["path"];
  EXPECT_EQ(path, "/api/models?search=" + [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "%C3%A9";
    return s;
  }() + "&filter=gguf&sort=downloads&limit=8");
  // A redirect is not followed but reported as a failure with its status; the last loop confirms
  // that its target was never requested.
  EXPECT_EQ(call_command("hf_model_search", R"({"query":"moved"})").text, "Hugging Face search returned 301");
  // The limit must be an unsigned 32-bit integer. 4294967296 is one above the largest, and it is
  // refused rather than wrapped to 0 or lowered to 20.
  for (const char* limit : {"-1", "2.5", "\"8\"", "4294967296"}) {
    auto bad = call_command("hf_model_search", std::string(R"({"query":"m","limit":)") + limit + "}");
    EXPECT_TRUE(bad.text.starts_with("invalid args `limit` for command `hf_model_search`: ")) << bad.text;
  }
  EXPECT_NE(log_text().find("[hf-search] q=small chat → 200 (2 bytes)"), std::string::npos) << log_text();
  for (const auto& r : srv->requests()) EXPECT_NE(r["path"], "/elsewhere");
}

}  // namespace
}  // namespace halm::zanu

namespace halm::zanu {
namespace {

TEST(ProxyTimeout, ThePagesLimitWithinOneToSixHundredSeconds) {
  struct Case {
    std::optional<std::uint32_t> asked;
    long secs;
  } cases[] = {{std::nullopt, 30}, {0, 1}, {1, 1}, {45, 45}, {600, 600}, {601, 600}};
  // With no limit asked the result is 30 seconds. Values outside the range are moved to the
  // nearest end, so 0 gives 1 and 601 gives 600, with no error.
  for (const auto& c : cases) EXPECT_EQ(request_timeout(c.asked).count(), c.secs);
}

// A separate name is needed because googletest does not let TEST and TEST_F share one suite name.
class ProxyTimeoutCall : public test::ZanuEnv {};

TEST_F(ProxyTimeoutCall, ASlowServerFailsAtThePagesLimit) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/slow","delay_ms":4000,"body":"late"},
    {"match":"/quick","delay_ms":1500,"body":"in time"}
  ]})", LoopbackHttpServer::Scheme::Http);
  // The url key comes last and open, so each call adds the url, its timeout and the closing brace.
  const std::string base = R"({"method":"GET","headers":{},"url":)";
  // The timeout is in seconds: the answer would come after 4 s, but the limit is 1 s.
  auto a = call_command("proxy_http_request", base + test::js(srv.url("/slow")) + R"(,"timeout":1})");
  EXPECT_EQ(a.text.rfind("send: ", 0), 0u) << a.text;
  // A delay of 1.5 s would break the 1 s limit used above, so success here shows that the larger
  // value is applied.
  auto b = call_command("proxy_http_request", base + test::js(srv.url("/quick")) + R"(,"timeout":5})");
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(nlohmann::json::parse(b.text)["body"], "in time");
  // A number in quotes is refused as a wrong type, not converted.
  auto c = call_command("proxy_http_request", base + test::js(srv.url("/quick")) + R"(,"timeout":"5"})");
  EXPECT_EQ(c.text.rfind("invalid args `timeout` for command `proxy_http_request`", 0), 0u) << c.text;
}

}  // namespace
}  // namespace halm::zanu
