/*
 * Relays a response to the page over a channel while it is still arriving. Both stream functions
 * open an http::Stream, tie it to a CancelWatch and loop over next(), sending text as JSON strings
 * and holding back a character split between pieces. A complete transfer ends with
 * kStreamEndMarker as its last message; a cancel or failure returns an error text without it,
 * which is how a cut differs from an end. proxy_http_stream also sends the head first and relays
 * the body whatever the status, while zanu_proxy_stream turns a status outside 2xx into an error.
 */
#include "zanu/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/hostlog.h"
#include "app/network.h"
#include "app/platform_dirs.h"
#include "common/base64.h"
#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"
#include "zanu/hub.h"
#include "zanu/proxy.h"

namespace halm::zanu {

// Counts the bytes at the end that could still grow into a valid character, looking back at most
// three since a character has at most four. For "a" followed by E2 82 it steps over 82, finds the
// lead E2 that needs three bytes, and returns 2: "a" can go out while the rest waits for AC, which
// completes the euro sign.
std::size_t incomplete_utf8_tail(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto lead = static_cast<unsigned char>(s[s.size() - k]);
    if (lead < 0x80) return 0;
    if (lead < 0xC0) continue;  // a continuation byte: the lead is further back
    // These bytes cannot begin a character, so waiting for more would not help; they go out now
    // and are replaced in decoding.
    if (lead < 0xC2 || lead > 0xF4) return 0;
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The last character is already complete, or has surplus continuation bytes after it; either
    // way there is nothing to wait for.
    if (need <= k) return 0;
    for (std::size_t j = 1; j < k; ++j) {
      const auto c = static_cast<unsigned char>(s[s.size() - k + j]);
      // Some leads narrow the range of the second byte: E0 and F0 to rule out overlong forms, ED
      // to rule out surrogates, F4 to stay within U+10FFFF. ED A0, for example, can never become
      // valid, so it is not held back.
      unsigned char lo = 0x80, hi = 0xBF;
      if (j == 1) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) return 0;
    }
    return k;
  }
  // Reached for empty input, or when the bytes looked at are all continuation bytes with no lead
  // among them.
  return 0;
}

namespace {

constexpr std::string_view kCutDuringConnect =
    "stream cancelled: the controller cut the wire during connect (no marker — a cut, not an end)";
constexpr std::string_view kCut = "stream cancelled: the controller cut the wire (no marker — a cut, not an end)";

// A stream's cancel through zanu_proxy_stream_cancel: registered under its id
// for the transfer's life; a cancel wakes the transfer's wait and is taken once.
class CancelWatch {
 public:
  // Without a registration token_ stays null and cancelled() is false for the whole transfer.
  // guard_ must stay declared before token_, because members are initialised in declaration order
  // and token_ points into it.
  CancelWatch(const std::optional<std::string>& stream_id, http::Stream& stream)
      : guard_(network::stream_cancel_register(stream_id)), token_(guard_ ? &guard_->token() : nullptr) {
    // The waker holds a bare pointer to the stream, so the watch must not outlive it. Both callers
    // declare the watch after the stream, and it is therefore destroyed first.
    if (token_) token_->set_waker([raw = &stream] { raw->wake(); });
  }
  ~CancelWatch() {
    // Runs before guard_ is destroyed, so the token is still there when its waker is cleared.
    if (token_) token_->set_waker(nullptr);
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  bool cancelled() {
    // try_take consumes the cancel, so the flag remembers it for later calls.
    if (token_ && !cancelled_ && token_->try_take()) cancelled_ = true;
    return cancelled_;
  }

 private:
  std::optional<network::StreamGuard> guard_;
  network::CancelToken* token_;
  bool cancelled_ = false;
};

}  // namespace

std::expected<void, std::string> zanu_proxy_stream(const HubStream& s, const cmd::Channel& on_chunk) {
  http::Request req;
  req.method = "POST";
  req.url = s.url;
  req.timeout = std::chrono::milliseconds(0);  // a stream runs as long as the hub sends
  req.connect_timeout = std::chrono::seconds(5);
  // This test also accepts names under ".localhost", unlike the one proxy_http_stream uses.
  req.tls = is_loopback_url(s.url) ? http::TlsMode::LoopbackUnverified : http::TlsMode::Verify;
  auto key = hub_bearer(s.url, s.token);
  const std::string content_type = s.content_type.value_or("application/json");
  hostlog::line(fmt::format("[zanu-proxy-stream] POST {} ({} bytes)", http::loggable_url(s.url), s.body.size()));
  req.headers.emplace_back("Content-Type", content_type);
  if (key) req.headers.emplace_back("Authorization", "Bearer " + *key);
  req.body = s.body;

  auto stream = http::open_stream(req);
  if (!stream) return std::unexpected(stream.error().text);
  CancelWatch cancel(s.stream_id, **stream);
  auto is_cancelled = [&] { return cancel.cancelled(); };
  auto send = [&](std::string_view text) -> std::expected<void, std::string> {
    auto r = on_chunk.send(wire::json_string(text));
    if (!r) return std::unexpected("channel send: " + r.error());
    return {};
  };

  // Connect phase: until the head is in.
  std::string piece;
  for (;;) {
    // Checked on both sides of next(): the first check catches a cancel that came between two
    // events, the second makes a wait ended by the waker report the cut and not whatever next()
    // returned.
    if (is_cancelled()) return std::unexpected(std::string(kCutDuringConnect));
    auto ev = (*stream)->next(piece);
    if (is_cancelled()) return std::unexpected(std::string(kCutDuringConnect));
    if (!ev) return std::unexpected(describe_http_error("POST", s.url, ev.error()));
    if (*ev == http::Stream::Event::Head) break;
  }
  const http::Response head = (*stream)->head();
  if (head.status < 200 || head.status > 299) {
    const std::string suffix = append_retry_after(head.status, head.headers);
    std::string body;
    bool failed = false;
    for (;;) {
      if (is_cancelled()) return std::unexpected(std::string(kCut));
      auto ev = (*stream)->next(piece);
      if (is_cancelled()) return std::unexpected(std::string(kCut));
      if (!ev) {
        failed = true;
        break;
      }
      if (*ev == http::Stream::Event::End) break;
      if (*ev != http::Stream::Event::Data) continue;
      // Tested before appending, so the collected body never exceeds the cap.
      if (body.size() + piece.size() > kHubBodyCap) {
        failed = true;
        break;
      }
      body += piece;
    }
    // An error body that broke off or grew too large is dropped whole, but the status and the
    // retry suffix still reach the page. Otherwise its first 300 characters are shown.
    const std::string text = failed ? std::string() : text::lossy_utf8(body);
    return std::unexpected(
        fmt::format("Zanu stream error (HTTP {}) — {}{}", head.status, text::prefix_chars(text, 300), suffix));
  }

  // Streaming phase: every complete character goes out at once; only the end
  // of an unfinished one waits for the next piece.
  std::string pending;
  for (;;) {
    if (is_cancelled()) return std::unexpected(std::string(kCut));
    auto ev = (*stream)->next(piece);
    if (is_cancelled()) return std::unexpected(std::string(kCut));
    if (!ev) return std::unexpected("stream read: " + ev.error().text);
    if (*ev == http::Stream::Event::Data) {
      pending += piece;
      // With five bytes pending of which two are an unfinished character, three go out and two
      // stay. When nothing is complete yet, the loop just reads on.
      const std::size_t n = pending.size() - incomplete_utf8_tail(pending);
      if (n == 0) continue;
      HALM_TRY_VOID(send(text::lossy_utf8(std::string_view(pending).substr(0, n))));
      pending.erase(0, n);
      continue;
    }
    if (*ev == http::Stream::Event::End) break;
  }
  // No more bytes can come, so an unfinished character is sent with replacement characters rather
  // than lost. This must precede the marker, which closes the message sequence.
  if (!pending.empty()) HALM_TRY_VOID(send(text::lossy_utf8(pending)));
  HALM_TRY_VOID(send(kStreamEndMarker));
  hostlog::line(fmt::format("[zanu-proxy-stream] done {}", http::loggable_url(s.url)));
  return {};
}

namespace {

// Headers the transfer itself owns: a page that set them could smuggle a
// second request or lie about the body's length.
constexpr std::string_view kCoreHeaders[] = {"host", "content-length", "transfer-encoding", "connection"};

std::expected<void, std::string> check_stream_headers(const cmd::StringMap& headers) {
  for (const auto& [name, value] : headers) {
    if (!http::is_token(name)) return std::unexpected("header: invalid name " + text::debug_quote(name));
    // The length is given explicitly because the NUL would otherwise end the set after CR and LF.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected("header: the value of " + name + " holds CR, LF or NUL");
    for (std::string_view core : kCoreHeaders)
      if (text::iequals_ascii(name, core)) return std::unexpected("header: " + name + " is set by the core");
  }
  return {};
}

// The response head for the page: names lower-case, repeated names joined
// with ", " as a fetch Headers object reads them, values that are not
// visible ASCII (or tab) left out.
std::string head_message(const http::Response& head) {
  // A vector keeps the order of first appearance: a=1, b=2, a=3 becomes a="1, 3", b="2". Names are
  // compared exactly, so merging relies on the response's names sharing one letter case.
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& [name, value] : head.headers) {
    bool visible = true;
    for (unsigned char c : value)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) visible = false;
    if (!visible) continue;
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& p) { return p.first == name; });
    if (it == merged.end())
      merged.emplace_back(name, value);
    else
      it->second += ", " + value;
  }
  std::string out = R"({"kind":"head","status":)" + std::to_string(head.status) + R"(,"headers":{)";
  bool first = true;
  for (const auto& [name, value] : merged) {
    if (!first) out += ',';
    first = false;
    wire::append_json_string(out, name);
    out += ':';
    wire::append_json_string(out, value);
  }
  out += "}}";
  return out;
}

// Unlike request_failure, the caller says whether the head was seen, and a cause is added to body
// failures too.
std::string transfer_failure(const http::Error& e, bool head_seen) {
  std::string out = (head_seen ? "body: " : "send: ") + e.text;
  if (!e.cause.empty()) out += " — " + e.cause;
  return out;
}

}  // namespace

std::chrono::seconds stream_idle_timeout(std::optional<std::uint32_t> secs) {
  if (!secs) return std::chrono::seconds(120);
  // A request for 0 becomes 1 second and 900 becomes 600.
  return std::chrono::seconds(std::clamp<std::uint32_t>(*secs, 1, 600));
}

std::expected<void, std::string> proxy_http_stream(const HttpStream& s, const cmd::Channel& on_chunk) {
  std::string method = s.method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!http::is_token(method)) return std::unexpected("method: invalid HTTP method " + text::debug_quote(method));
  // The parsed parts serve only as a check; the request carries the URL as given. Method, URL and
  // headers are all checked before the stream opens, so refused input causes no traffic.
  auto parts = http::parse_web_url(s.url);
  if (!parts) return std::unexpected("url: " + parts.error());
  HALM_TRY_VOID(check_stream_headers(s.headers));

  http::Request req;
  req.method = method;
  req.url = s.url;
  req.timeout = std::chrono::milliseconds(0);  // a stream runs as long as the peer keeps sending
  req.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.idle_timeout);
  req.max_redirects = 0;  // the page follows redirects itself, checking each hop
  // Certificates go unchecked only for a URL naming this machine; the layer
  // also refuses any address it resolves to that is not loopback.
  req.tls = proxy_loopback_url(s.url) ? http::TlsMode::LoopbackUnverified : http::TlsMode::Verify;
  bool has_authorization = false;
  for (const auto& [name, value] : s.headers) {
    if (text::iequals_ascii(name, "authorization")) has_authorization = true;
    req.headers.emplace_back(name, value);
  }
  if (!has_authorization && platform_dirs::is_local_daemon_url(s.url) && key_may_travel(s.url))
    if (auto key = zanu_key_file()) req.headers.emplace_back("Authorization", "Bearer " + *key);
  if (s.body) {
    // Base64 lets the page send bytes that are not text. A decoding failure returns before any
    // connection is made, and with no body the request's body stays unset.
    if (s.body_b64) {
      auto bytes = base64::decode(*s.body);
      if (!bytes) return std::unexpected("body_b64 decode: " + bytes.error());
      req.body = std::move(*bytes);
    } else {
      req.body = *s.body;
    }
  }
  hostlog::line(fmt::format("[proxy_http_stream] {} {} ({} bytes)", method, http::loggable_url(s.url),
                            req.body ? req.body->size() : 0));

  auto stream = http::open_stream(req);
  if (!stream) return std::unexpected(transfer_failure(stream.error(), false));
  CancelWatch cancel(s.stream_id, **stream);
  auto is_cancelled = [&] { return cancel.cancelled(); };
  auto send_json = [&](const std::string& json) -> std::expected<void, std::string> {
    auto r = on_chunk.send(json);
    if (!r) return std::unexpected("channel send: " + r.error());
    return {};
  };
  // A text piece never equals the end marker on its own: split in two, it
  // reads the same once joined.
  auto send_text = [&](std::string_view text) -> std::expected<void, std::string> {
    if (text == kStreamEndMarker) {
      HALM_TRY_VOID(send_json(wire::json_string(text.substr(0, 1))));
      return send_json(wire::json_string(text.substr(1)));
    }
    return send_json(wire::json_string(text));
  };

  std::string piece;
  bool head_seen = false;
  std::string pending;
  std::size_t received = 0;
  // One loop covers both phases, and head_seen selects whether a cut or a failure is worded as
  // before or after the head.
  for (;;) {
    if (is_cancelled()) return std::unexpected(std::string(head_seen ? kCut : kCutDuringConnect));
    auto ev = (*stream)->next(piece);
    if (is_cancelled()) return std::unexpected(std::string(head_seen ? kCut : kCutDuringConnect));
    if (!ev) return std::unexpected(transfer_failure(ev.error(), head_seen));
    if (*ev == http::Stream::Event::Head) {
      head_seen = true;
      HALM_TRY_VOID(send_json(head_message((*stream)->head())));
      continue;
    }
    if (*ev == http::Stream::Event::End) break;
    if (*ev != http::Stream::Event::Data) continue;
    // Counts the bytes as received, before text decoding or Base64, so the closing log line shows
    // the transfer's size and not that of the messages.
    received += piece.size();
    if (s.response_b64) {
      // Each piece is encoded by itself, so the page has to decode message by message and not join
      // the Base64 text first. Character boundaries play no part here, and pending stays empty.
      HALM_TRY_VOID(send_json(wire::json_string(base64::encode(piece))));
      continue;
    }
    // Every complete character goes out at once; only the start of an
    // unfinished one waits for the next piece.
    pending += piece;
    const std::size_t n = pending.size() - incomplete_utf8_tail(pending);
    if (n == 0) continue;
    HALM_TRY_VOID(send_text(text::lossy_utf8(std::string_view(pending).substr(0, n))));
    pending.erase(0, n);
  }
  if (!pending.empty()) HALM_TRY_VOID(send_text(text::lossy_utf8(pending)));
  HALM_TRY_VOID(send_json(wire::json_string(kStreamEndMarker)));
  hostlog::line(fmt::format("[proxy_http_stream] done {} {} → {} ({} bytes)", method, http::loggable_url(s.url),
                            (*stream)->head().status, received));
  return {};
}

// Serves both kinds of stream, since both register their id through CancelWatch. It only signals:
// the transfer notices at its next check and returns the cut text itself. False means that no live
// stream took the cancel.
bool zanu_proxy_stream_cancel(const std::string& stream_id) {
  const bool fired = network::stream_cancel(stream_id);
  hostlog::line(fmt::format("[zanu-proxy-stream] cancel {} → {}", stream_id,
                            fired ? "cut" : "no live stream"));
  return fired;
}

}  // namespace halm::zanu
