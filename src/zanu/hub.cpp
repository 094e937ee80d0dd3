/*
 * Sends single requests to a Zanu hub or the local daemon and turns the outcome into reply text or
 * an error sentence for the user. zanu_proxy and zanu_get build a request with hub_request, pick
 * the bearer key through hub_bearer, and run it through exchange, which collects head and body
 * under a size cap. Failures without a response are worded by describe_http_error; bad statuses
 * are worded by the callers. The loopback test is shared: it decides the TLS mode, whether the
 * stored key may be sent, and which advice an error gives.
 */
#include "zanu/hub.h"

#include <fmt/format.h>

#include <charconv>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "app/windows.h"
#include "common/base64.h"
#include "common/os_io.h"
#include "common/text.h"

namespace halm::zanu {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Accepts printable ASCII and tabs, so a header value that passes cannot break a log line or a
// message. An empty value passes too.
bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

bool is_loopback_url(std::string_view url) {
  auto p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host has colons of its own, so it is read up to the closing bracket; cutting
  // "[::1]:80" at the first colon would lose the address.
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(']'));
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  if (rest.empty()) return false;
  const std::string host = text::ascii_lower(rest);
  return host == "localhost" || host == "127.0.0.1" || host == "::1" ||
         (host.size() > 9 && host.ends_with(".localhost"));
}

// Sorts the error by its kind and, as a fallback, by phrases in its lower-cased text, then picks
// advice for the local daemon or a remote hub. Only the last form shows the raw detail.
std::string describe_http_error(std::string_view method, std::string_view url, const http::Error& error) {
  const std::string& detail = error.text;
  const std::string lower = text::ascii_lower(detail);
  enum { TimedOut, Unreachable, Other } cls = Other;
  // Timeouts are tested first, so a connect error whose text says "timed out" is reported as a
  // timeout and not as an unreachable host.
  if (error.kind == http::Error::Kind::Timeout || contains(lower, "timed out") || contains(lower, "timeout")) {
    cls = TimedOut;
  } else if (error.kind == http::Error::Kind::Connect || contains(lower, "dns error") ||
             contains(lower, "failed to lookup") || contains(lower, "name resolution") ||
             contains(lower, "no such host") || contains(lower, "connection refused")) {
    cls = Unreachable;
  }
  const bool local = is_loopback_url(url);
  const std::string host = windows::url_host(url);
  switch (cls) {
    case TimedOut:
      if (local)
        return fmt::format(
            "{} {} timed out — the local Zanu daemon is not answering. It may still be starting up; check Settings → "
            "AI Models → Zanu (local).",
            method, host);
      return fmt::format(
          "{} {} timed out. Zanu Hub may be unreachable or overloaded. Check Settings → Zanu Hub URL or retry in a "
          "moment.",
          method, host);
    case Unreachable:
      if (local)
        return fmt::format(
            "{} {} — the local Zanu daemon is not running. Nothing is listening on this machine at that address. Open "
            "Settings → AI Models → Zanu (local) to start or repair it.",
            method, host);
      return fmt::format(
          "{} {} — couldn't reach the host (DNS / network failure). Check Settings → Zanu Hub URL, the Zanu service "
          "status, or your internet connection.",
          method, host);
    case Other:
      break;
  }
  return fmt::format("{} {} failed — {}", method, host, detail);
}

// Gives a suffix for the error text on status 429 and an empty string otherwise. "120" becomes "
// [retry-after=120]" and "900" is held to 300. A value that is not a plain whole number, such as
// the date form HTTP also allows, gives no suffix, and neither does one too large for 64 bits.
std::string append_retry_after(long status, const std::vector<http::Header>& headers) {
  if (status != 429) return {};
  std::optional<std::string> value;
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, "retry-after")) {
      // The first matching header counts; if its value is unusable, later ones are not tried.
      value = v;
      break;
    }
  if (!value || !visible_ascii_or_tab(*value)) return {};
  std::string_view t = text::trim(*value);
  // from_chars does not accept a leading plus, so one is dropped here.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return {};
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The end check rejects numbers with a tail: "12s" parses as 12 but stops before the end.
  if (ec != std::errc() || end != t.data() + t.size()) return {};
  return fmt::format(" [retry-after={}]", std::min<std::uint64_t>(n, 300));
}

// Reads the file on each call, so a changed key takes effect with the next request. A missing
// home, an unreadable file, invalid UTF-8 and a blank file all give no key.
std::optional<std::string> zanu_key_file() {
  auto home = platform_dirs::zanu_home();
  if (!home) return std::nullopt;
  auto raw = os_io::read_file_bytes(*home / "data" / "key-halm.txt");
  if (!raw || !text::validate_utf8(*raw)) return std::nullopt;
  auto key = text::trim(*raw);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

bool key_may_travel(std::string_view url) {
  auto parts = http::parse_url(url);
  if (!parts) return false;
  return parts->scheme == "https" || is_loopback_url(url);
}

// A token from the caller wins. The key file is used only when the token is empty and the URL
// passes both tests; otherwise the request goes out without authorization.
std::optional<std::string> hub_bearer(std::string_view url, const std::string& token) {
  if (!token.empty()) return token;
  if (platform_dirs::is_local_daemon_url(url) && key_may_travel(url)) return zanu_key_file();
  return std::nullopt;
}

// Runs one request to its end. An error means no response head arrived or the caller cancelled;
// once the head is in, a broken body still counts as a result, with the reason in body_error, so
// callers must check that field.
std::expected<Exchange, ExchangeError> exchange(const http::Request& req, std::size_t cap,
                                                network::CancelToken* cancel) {
  const auto start = Clock::now();
  auto stream = http::open_stream(req);
  if (!stream) return std::unexpected(ExchangeError{ExchangeFailure::Setup, std::move(stream.error())});
  // Declared after the stream and so destroyed before it: the waker, which holds a bare pointer to
  // the stream, is removed on every return path while the stream still exists.
  struct Unwake {
    network::CancelToken* t;
    ~Unwake() {
      if (t) t->set_waker(nullptr);
    }
  } unwake{cancel};
  if (cancel) {
    http::Stream* s = stream->get();
    cancel->set_waker([s] { s->wake(); });
  }
  bool cancelled = false;
  // Remembers a cancellation once taken, so the token is not asked again afterwards.
  auto is_cancelled = [&] {
    if (cancel && !cancelled && cancel->try_take()) cancelled = true;
    return cancelled;
  };
  Exchange out;
  bool have_head = false;
  Clock::time_point drain_start;
  std::string piece;
  for (;;) {
    // Checked before waiting, so an earlier cancel does not block in next, and again after it, so
    // a cancel wins over whatever that call returned.
    if (is_cancelled()) return std::unexpected(ExchangeError{ExchangeFailure::Cancelled, {}});
    auto ev = (*stream)->next(piece);
    if (is_cancelled()) return std::unexpected(ExchangeError{ExchangeFailure::Cancelled, {}});
    if (!ev) {
      if (!have_head) return std::unexpected(ExchangeError{ExchangeFailure::NoResponse, std::move(ev.error())});
      out.body_error = std::move(ev.error());
      break;
    }
    // A wake that brought no cancellation is ignored and the wait resumes.
    if (*ev == http::Stream::Event::Woken) continue;
    if (*ev == http::Stream::Event::Head) {
      have_head = true;
      out.head = (*stream)->head();
      out.headers_ms = since(start);
      drain_start = Clock::now();
      continue;
    }
    if (*ev == http::Stream::Event::Data) {
      // A body of exactly cap bytes is accepted. With a cap of 10 and 8 bytes held, a piece of 2
      // fits; a piece of 3 is dropped whole, and the 8 bytes stay in the body beside the error.
      if (out.body.size() + piece.size() > cap) {
        out.body_error = http::Error{http::Error::Kind::BodyTooLarge, fmt::format("response body exceeds {} bytes", cap)};
        break;
      }
      out.body += piece;
      continue;
    }
    break;  // End
  }
  out.drain_ms = since(drain_start);
  return out;
}

namespace {

http::Request hub_request(std::string method, const std::string& url, std::chrono::seconds total) {
  http::Request req;
  req.method = std::move(method);
  req.url = url;
  // The total limit is chosen by the caller, 90 seconds for a post and 15 for a get, while
  // connecting gets 5 in both.
  req.timeout = total;
  req.connect_timeout = std::chrono::seconds(5);
  req.tls = is_loopback_url(url) ? http::TlsMode::LoopbackUnverified : http::TlsMode::Verify;
  return req;
}

}  // namespace

std::expected<std::string, std::string> zanu_proxy(const HubPost& p) {
  auto req = hub_request("POST", p.url, std::chrono::seconds(90));
  auto key = hub_bearer(p.url, p.token);
  const std::string content_type = p.content_type.value_or("application/octet-stream");
  std::string body;
  // Decoded before anything is sent, so bad base64 fails without a request, and the size logged
  // below is that of the real bytes.
  if (p.body_b64.value_or(false)) {
    auto decoded = base64::decode(p.body);
    if (!decoded) return std::unexpected("body_b64 decode: " + decoded.error());
    body = std::move(*decoded);
  } else {
    body = p.body;
  }
  hostlog::line(fmt::format("[zanu-proxy] POST {} ({} bytes, {})", http::loggable_url(p.url), body.size(),
                            content_type));
  req.headers.emplace_back("Content-Type", content_type);
  if (key) req.headers.emplace_back("Authorization", "Bearer " + *key);
  req.body = std::move(body);
  auto ex = exchange(req, kHubBodyCap);
  if (!ex) {
    // Setup errors keep their own text, since no exchange took place that the network advice could
    // explain.
    if (ex.error().failure == ExchangeFailure::Setup) return std::unexpected(ex.error().error.text);
    return std::unexpected(describe_http_error("POST", p.url, ex.error().error));
  }
  const long status = ex->head.status;
  if (status >= 200 && status <= 299) {
    // A success status with a cut-off or oversized body is a failure; partial text is not passed
    // on.
    if (ex->body_error) return std::unexpected(ex->body_error->text);
    auto cl = ex->head.header("content-length");
    const std::string content_length = cl && visible_ascii_or_tab(*cl) ? *cl : "none";
    std::string text = text::lossy_utf8(ex->body);
    hostlog::line(fmt::format("[zanu-proxy] {} {} headers={}ms body-drain={}ms ({} bytes, content-length={})", status,
                              http::loggable_url(p.url), ex->headers_ms.count(), ex->drain_ms.count(), text.size(),
                              content_length));
    return text;
  }
  const std::string suffix = append_retry_after(status, ex->head.headers);
  // For a bad status the order is reversed: an unreadable body becomes empty text so that the
  // status still reaches the user.
  const std::string text = ex->body_error ? std::string() : text::lossy_utf8(ex->body);
  if (status == 530)
    return std::unexpected(fmt::format(
        "Zanu Hub origin unreachable (Cloudflare 530 / 1016). The hub at {} is down or the origin is behind a DNS "
        "issue. Check the Zanu service or Settings → Zanu Hub URL.",
        windows::url_host(p.url)));
  return std::unexpected(fmt::format("Zanu Hub error (HTTP {}) — {}{}", status, text, suffix));
}

std::expected<std::string, std::string> zanu_get(const std::string& url, const std::optional<std::string>& token) {
  auto req = hub_request("GET", url, std::chrono::seconds(15));
  if (auto key = hub_bearer(url, token.value_or(""))) req.headers.emplace_back("Authorization", "Bearer " + *key);
  auto ex = exchange(req, kHubBodyCap);
  if (!ex) {
    if (ex.error().failure == ExchangeFailure::Setup) return std::unexpected(ex.error().error.text);
    return std::unexpected(describe_http_error("GET", url, ex.error().error));
  }
  // Unlike in zanu_proxy, a body error comes before the status here, so it hides even an HTTP
  // error code and skips the log line.
  if (ex->body_error) return std::unexpected(ex->body_error->text);
  const long status = ex->head.status;
  std::string text = text::lossy_utf8(ex->body);
  hostlog::line(fmt::format("[zanu-proxy] GET {} → {}", http::loggable_url(url), status));
  if (status >= 200 && status <= 299) return text;
  if (status == 530)
    return std::unexpected(fmt::format(
        "Zanu Hub origin unreachable (Cloudflare 530 / 1016). The hub at {} is down or behind a DNS issue. Check "
        "Settings → Zanu Hub URL or wait + retry.",
        windows::url_host(url)));
  return std::unexpected(fmt::format("HTTP {}: {}", status, text));
}

}  // namespace halm::zanu
