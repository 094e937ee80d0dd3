// `browser_fetch_url`: one page of the public web fetched for the reader, on
// the program's HTTP layer. GET only; http and https, redirects too (at most
// 5); every connection checked against loopback, private and link-local
// addresses; no cookies or credentials; a fixed user agent; the body capped
// (truncated, not refused); 15 s in all, 10 s to connect; none in Offline.
#include <glib.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/command.h"
#include "app/hostlog.h"
#include "app/http.h"
#include "app/network.h"
#include "app/startup.h"
#include "common/base64.h"
#include "common/text.h"
#include "common/wire.h"

namespace halm {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

constexpr std::uint64_t kDefaultBytes = 5ull << 20;
constexpr std::uint64_t kMostBytes = 20ull << 20;
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) halm-reader/1";
// The loopback fixture site of the tests; no other loopback address is ever fetched.
constexpr const char* kTestAddress = "127.0.0.2";
// The fixture's own certificate authority, trusted only in test mode (on top of nothing:
// it replaces the system store for that run, so no public site is trusted by accident).
constexpr const char* kTestCaVariable = "HALM_TEST_BROWSER_CA_FILE";

std::string charset_of(const std::string& content_type) {
  const std::string lower = text::ascii_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return "utf-8";
  std::string cs = lower.substr(at + 8);
  if (auto end = cs.find(';'); end != std::string::npos) cs.resize(end);
  while (!cs.empty() && (cs.back() == ' ' || cs.back() == '"' || cs.back() == '\'')) cs.pop_back();
  while (!cs.empty() && (cs.front() == ' ' || cs.front() == '"' || cs.front() == '\'')) cs.erase(0, 1);
  return cs.empty() ? "utf-8" : cs;
}

// The body as text by its declared charset; bytes that do not decode become U+FFFD.
// A page that already is valid UTF-8 (most are) is handed on as it came.
std::string decode(std::string&& body, const std::string& charset) {
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii")
    return text::validate_utf8(body) ? std::move(body) : text::lossy_utf8(body);
  gsize written = 0;
  gchar* out = g_convert_with_fallback(body.data(), static_cast<gssize>(body.size()), "UTF-8", charset.c_str(),
                                       "\xEF\xBF\xBD", nullptr, &written, nullptr);
  if (!out) return text::lossy_utf8(body);
  std::string s(out, written);
  g_free(out);
  return s;
}

Outcome browser_fetch_url(const CommandCall& c) {
  auto url = HALM_TRY(cmd::arg_text(c, "url"));
  auto max_bytes = HALM_TRY(cmd::arg_opt_u64(c, "maxBytes"));
  auto b64 = HALM_TRY(cmd::arg_opt_bool(c, "responseB64"));
  if (auto parts = http::parse_web_url(url); !parts) return std::unexpected("Couldn't fetch: " + parts.error());
  auto mode = network::network_mode();
  if (mode && *mode == network::NetworkMode::Offline)
    return std::unexpected(std::string("the network posture is Offline: no page is fetched"));
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}, {"Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.5"}};
  req.max_redirects = 5;
  req.timeout = std::chrono::seconds(15);
  req.connect_timeout = std::chrono::seconds(10);
  req.max_body_bytes = static_cast<std::size_t>(std::min(max_bytes.value_or(kDefaultBytes), kMostBytes));
  req.truncate_body = true;
  req.addresses = http::AddressRule::PublicOnly;
  if (startup::test_mode()) {
    req.allowed_address = kTestAddress;
    if (const char* ca = std::getenv(kTestCaVariable); ca && *ca) req.ca_file = ca;
  }
  auto r = http::perform(req);
  if (!r) {
    hostlog::line(fmt::format("[halm:browser] fetch {} failed: {}", http::loggable_url(url), r.error().text));
    if (r.error().text.starts_with("Maximum ("))
      return std::unexpected(std::string("too many redirects (more than 5)"));
    return std::unexpected(r.error().text);
  }
  const std::string type = r->header("content-type").value_or("");
  const std::string body = b64.value_or(false) ? base64::encode(r->body) : decode(std::move(r->body), charset_of(type));
  // One buffer for the answer: the body is most of it, and is copied once.
  std::string out;
  out.reserve(body.size() + url.size() + r->final_url.size() + type.size() + 128);
  out += R"({"url":)";
  wire::append_json_string(out, url);
  out += R"(,"finalUrl":)";
  wire::append_json_string(out, r->final_url);
  out += fmt::format(R"(,"status":{},"contentType":)", r->status);
  wire::append_json_string(out, type);
  out += R"(,"body":)";
  wire::append_json_string(out, body);
  out += fmt::format(R"(,"truncated":{}}})", r->truncated ? "true" : "false");
  return out;
}

}  // namespace
}  // namespace halm

HALM_COMMANDS(browser_fetch) { halm::cmd::register_body("browser_fetch_url", halm::browser_fetch_url); }
