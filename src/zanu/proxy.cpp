/*
 * Performs whole HTTP exchanges for the page: a free-form request, a file upload and a search of
 * the model registry. Each checks its input, builds an http::Request and runs it through a client
 * of its own, with the body capped at kHubBodyCap. The request and the upload share reply_of and
 * request_failure and hand back an HTTP error status as an ordinary reply, whereas the search
 * turns it into a failure text.
 */
#include "zanu/proxy.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/hostlog.h"
#include "app/http.h"
#include "app/network.h"
#include "app/platform_dirs.h"
#include "common/base64.h"
#include "common/held_dir.h"
#include "common/os_io.h"
#include "common/text.h"
#include "zanu/hub.h"
#include "zanu/settings.h"

namespace halm::zanu {

namespace {

// The one-part multipart/form-data body of an upload, written here so that a
// content type the page gives goes out beside the form's own: the HTTP
// layer's form would put the page's value in its place. The file name is
// escaped as browsers send it (", CR and LF percent-encoded).
std::string upload_form(std::string_view boundary, std::string_view filename, std::string_view mime,
                        std::string_view data) {
  std::string name;
  for (char c : filename) {
    if (c == '"') name += "%22";
    else if (c == '\r') name += "%0D";
    else if (c == '\n') name += "%0A";
    else name += c;
  }
  std::string out;
  // Only a size hint: a file name that grows through escaping may make the string reallocate,
  // nothing worse.
  out.reserve(data.size() + filename.size() + mime.size() + 200);
  out.append("--").append(boundary).append("\r\n");
  out.append("Content-Disposition: form-data; name=\"file\"; filename=\"").append(name).append("\"\r\n");
  out.append("Content-Type: ").append(mime).append("\r\n\r\n");
  // The CRLF before the closing boundary belongs to the delimiter and not to the file, so the data
  // arrives with its exact bytes.
  out.append(data).append("\r\n--").append(boundary).append("--\r\n");
  return out;
}

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// The failure of a request: before the head it is a send failure, after it the
// body could not be read.
std::string request_failure(const http::Error& e) {
  if (e.head) return "body: " + e.text;
  std::string out = "send: " + e.text;
  if (!e.cause.empty()) out += " — " + e.cause;
  return out;
}

cmd::HttpReply reply_of(const http::Response& r) {
  cmd::HttpReply out;
  out.status = static_cast<std::uint16_t>(r.status);
  out.ok = r.status >= 200 && r.status <= 299;
  // Invalid UTF-8 is replaced here, so a binary body does not come through unchanged. Headers and
  // content type are left for the caller to fill in.
  out.body = text::lossy_utf8(r.body);
  return out;
}

}  // namespace

std::chrono::seconds request_timeout(std::optional<std::uint32_t> secs) {
  if (!secs) return std::chrono::seconds(30);
  // A request for 0 becomes 1 second and 1000 becomes 600.
  return std::chrono::seconds(std::clamp<std::uint32_t>(*secs, 1, 600));
}

// Stricter than is_loopback_url: a name under ".localhost" does not count here. A URL that does
// not parse gives false, which keeps certificate checks on.
bool proxy_loopback_url(const std::string& url) {
  auto p = http::parse_url(url);
  return p && (p->host == "localhost" || p->host == "127.0.0.1" || p->host == "::1");
}

std::expected<cmd::HttpReply, std::string> proxy_http_request(const ProxyRequest& r) {
  const bool loopback = proxy_loopback_url(r.url);
  auto client = http::make_client();
  if (!client) return std::unexpected("client build: " + client.error().text);
  // Upper-cased first, so "get" goes out as "GET"; the token check then keeps spaces and line
  // breaks out of the request line.
  std::string method = r.method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!http::is_token(method)) return std::unexpected("method: invalid HTTP method " + text::debug_quote(method));

  http::Request req;
  req.method = method;
  req.url = r.url;
  req.timeout = r.timeout;
  req.max_redirects = 10;
  req.max_body_bytes = kHubBodyCap;
  req.tls = loopback ? http::TlsMode::LoopbackUnverified : http::TlsMode::Verify;
  bool has_authorization = false;
  for (const auto& [name, value] : r.headers) {
    if (text::iequals_ascii(name, "authorization")) has_authorization = true;
    req.headers.emplace_back(name, value);
  }
  // The daemon key is added only when the page sent no Authorization in any letter case, so the
  // page's own credentials win. Without a usable key file the request goes out with no
  // Authorization at all.
  if (!has_authorization && platform_dirs::is_local_daemon_url(r.url) && key_may_travel(r.url))
    if (auto key = zanu_key_file()) req.headers.emplace_back("Authorization", "Bearer " + *key);
  req.body = r.body;

  auto resp = (*client)->perform(req);
  if (!resp) return std::unexpected(request_failure(resp.error()));
  cmd::HttpReply out = reply_of(*resp);
  for (const auto& [name, value] : resp->headers) {
    // These describe the body as it crossed the wire, while the reply carries decoded text whose
    // length may differ. The comparison is exact, so it relies on lower-case names in the
    // response.
    if (name == "content-length" || name == "transfer-encoding" || name == "content-encoding") continue;
    if (!visible_ascii_or_tab(value)) continue;
    // When a name repeats, the last value that passed the filter wins; the values are not joined
    // as head_message does for streams.
    out.headers.insert_or_assign(name, value);
  }
  if (auto it = out.headers.find("content-type"); it != out.headers.end()) out.content_type = it->second;
  hostlog::line(fmt::format("[proxy_http] {} {} → {} {} ({} bytes)", method, http::loggable_url(r.url), out.status,
                            out.content_type.value_or("-"), out.body.size()));
  return out;
}

std::expected<cmd::HttpReply, std::string> service_upload(const Upload& u) {
  // The data and the MIME type are checked before a client exists, so bad input fails without
  // touching the network. upload_form writes the MIME type into the part's header unescaped, which
  // makes that check a precondition for it.
  auto data = base64::decode(u.data_b64);
  if (!data) return std::unexpected("data_b64 decode: " + data.error());
  if (auto m = http::check_mime_type(u.mime); !m) return std::unexpected("mime: " + m.error());
  auto client = http::make_client();
  if (!client) return std::unexpected("client build: " + client.error().text);
  const std::size_t size = data->size();
  http::Request req;
  req.method = "POST";
  req.url = u.url;
  req.timeout = std::chrono::seconds(60);
  req.max_redirects = 10;
  req.max_body_bytes = kHubBodyCap;
  auto nonce = held_dir::random_hex(16);
  if (!nonce) return std::unexpected("form boundary: " + os_io::os_error_text(nonce.error()));
  // Random, so the file's bytes cannot end the part early.
  const std::string boundary = "------------------------" + *nonce;
  req.body = upload_form(boundary, u.filename, u.mime, *data);
  // Verified always, against the same trust as the subsystem's other verified requests.
  req.ca_file = settings::extra_ca_file();
  // The form's own content type, with its boundary, goes first; a page's
  // Content-Type is sent after it, not in its place.
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  for (const auto& [name, value] : u.headers) req.headers.emplace_back(name, value);

  auto resp = (*client)->perform(req);
  if (!resp) return std::unexpected(request_failure(resp.error()));
  cmd::HttpReply out = reply_of(*resp);
  if (auto ct = resp->header("content-type"); ct && visible_ascii_or_tab(*ct)) out.content_type = *ct;
  hostlog::line(fmt::format("[service_upload] POST {} ({} bytes) → {} ({} byte body)", http::loggable_url(u.url), size,
                            out.status, out.body.size()));
  return out;
}


std::expected<std::string, std::string> hf_model_search(const std::string& query, std::optional<std::uint32_t> limit) {
  // A mode that cannot be determined counts as Offline, so the search goes out only when the mode
  // is known and is another one.
  auto mode = network::network_mode();
  if (!mode || *mode == network::NetworkMode::Offline)
    return std::unexpected(std::string(
        "network posture is Offline — Hugging Face search stays on-machine; switch to Online in Settings → "
        "Performance to search the registry"));
  // Cut by characters before percent-encoding, so neither a character nor an escape sequence is
  // split.
  const std::string cut(text::prefix_chars(query, 120));
  // No limit means 8 and 50 becomes 20; there is no lower bound, so 0 is sent as 0.
  const std::uint32_t n = limit ? std::min<std::uint32_t>(*limit, 20) : 8;
  const std::string url = fmt::format("{}/api/models?search={}&filter=gguf&sort=downloads&limit={}",
                                      settings::registry_origin(), text::percent_encode(cut), n);
  http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(15);
  req.connect_timeout = std::chrono::seconds(5);
  req.max_body_bytes = kHubBodyCap;
  req.ca_file = settings::extra_ca_file();
  auto client = http::make_client();
  if (!client) return std::unexpected(client.error().text);
  auto resp = (*client)->perform(req);
  long status = 0;
  if (!resp) {
    // An error without a head means that no response arrived. With a head only the body failed: a
    // 2xx status then reports the read error, and any other status is reported below as if the
    // body had been read.
    if (!resp.error().head) return std::unexpected(describe_http_error("GET", url, resp.error()));
    status = resp.error().head->status;
    if (status >= 200 && status <= 299) return std::unexpected(resp.error().text);
  } else {
    status = resp->status;
  }
  if (status < 200 || status > 299) return std::unexpected(fmt::format("Hugging Face search returned {}", status));
  std::string body = text::lossy_utf8(resp->body);
  hostlog::line(fmt::format("[hf-search] q={} → {} ({} bytes)", cut, status, body.size()));
  return body;
}

}  // namespace halm::zanu
