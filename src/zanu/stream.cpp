#include "zanu/stream.h"

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/network.h"
#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"
#include "zanu/hub.h"

namespace halm::zanu {

std::size_t incomplete_utf8_tail(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto lead = static_cast<unsigned char>(s[s.size() - k]);
    if (lead < 0x80) return 0;
    if (lead < 0xC0) continue;  // a continuation byte: the lead is further back
    if (lead < 0xC2 || lead > 0xF4) return 0;
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (need <= k) return 0;
    for (std::size_t j = 1; j < k; ++j) {
      const auto c = static_cast<unsigned char>(s[s.size() - k + j]);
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
  return 0;
}

namespace {

constexpr std::string_view kCutDuringConnect =
    "stream cancelled: the controller cut the wire during connect (no marker — a cut, not an end)";
constexpr std::string_view kCut = "stream cancelled: the controller cut the wire (no marker — a cut, not an end)";

}  // namespace

std::expected<void, std::string> zanu_proxy_stream(const HubStream& s, const cmd::Channel& on_chunk) {
  http::Request req;
  req.method = "POST";
  req.url = s.url;
  req.timeout = std::chrono::milliseconds(0);  // a stream runs as long as the hub sends
  req.connect_timeout = std::chrono::seconds(5);
  req.tls = is_loopback_url(s.url) ? http::TlsMode::LoopbackUnverified : http::TlsMode::Verify;
  auto key = hub_bearer(s.url, s.token);
  const std::string content_type = s.content_type.value_or("application/json");
  hostlog::line(fmt::format("[zanu-proxy-stream] POST {} ({} bytes)", http::loggable_url(s.url), s.body.size()));
  req.headers.emplace_back("Content-Type", content_type);
  if (key) req.headers.emplace_back("Authorization", "Bearer " + *key);
  req.body = s.body;

  auto stream = http::open_stream(req);
  if (!stream) return std::unexpected(stream.error().text);
  auto guard = network::stream_cancel_register(s.stream_id);
  network::CancelToken* token = guard ? &guard->token() : nullptr;
  struct Unwake {
    network::CancelToken* t;
    ~Unwake() {
      if (t) t->set_waker(nullptr);
    }
  } unwake{token};
  if (token) {
    http::Stream* raw = stream->get();
    token->set_waker([raw] { raw->wake(); });
  }
  bool cancelled = false;
  auto is_cancelled = [&] {
    if (token && !cancelled && token->try_take()) cancelled = true;
    return cancelled;
  };
  auto send = [&](std::string_view text) -> std::expected<void, std::string> {
    auto r = on_chunk.send(wire::json_string(text));
    if (!r) return std::unexpected("channel send: " + r.error());
    return {};
  };

  // Connect phase: until the head is in.
  std::string piece;
  for (;;) {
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
      if (body.size() + piece.size() > kHubBodyCap) {
        failed = true;
        break;
      }
      body += piece;
    }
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
      const std::size_t n = pending.size() - incomplete_utf8_tail(pending);
      if (n == 0) continue;
      HALM_TRY_VOID(send(text::lossy_utf8(std::string_view(pending).substr(0, n))));
      pending.erase(0, n);
      continue;
    }
    if (*ev == http::Stream::Event::End) break;
  }
  if (!pending.empty()) HALM_TRY_VOID(send(text::lossy_utf8(pending)));
  HALM_TRY_VOID(send(kStreamEndMarker));
  hostlog::line(fmt::format("[zanu-proxy-stream] done {}", http::loggable_url(s.url)));
  return {};
}

bool zanu_proxy_stream_cancel(const std::string& stream_id) {
  const bool fired = network::stream_cancel(stream_id);
  hostlog::line(fmt::format("[zanu-proxy-stream] cancel {} → {}", stream_id,
                            fired ? "cut" : "no live stream"));
  return fired;
}

}  // namespace halm::zanu
