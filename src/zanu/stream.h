// Hub answers streamed to the page piece by piece, and their cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.h"

namespace halm::zanu {

// The line the core appends after a complete answer (a server-sent-events comment).
inline constexpr std::string_view kStreamEndMarker = "\n: halm-eof\n";

struct HubStream {
  std::string url;
  std::string token;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> stream_id;
};
// `zanu_proxy_stream`: null after a clean end, else a user text.
std::expected<void, std::string> zanu_proxy_stream(const HubStream& s, const cmd::Channel& on_chunk);
// `zanu_proxy_stream_cancel`: true when a live stream had that id.
bool zanu_proxy_stream_cancel(const std::string& stream_id);

// Any HTTP exchange of the page, answered piece by piece on a channel: first
// {"kind":"head","status","headers"} (every status, redirects not followed),
// then the body pieces (text, or Base64 when `response_b64`), then the end
// marker.
struct HttpStream {
  std::string method;
  std::string url;
  cmd::StringMap headers;
  std::optional<std::string> body;
  // `body` holds Base64 of the bytes to send.
  bool body_b64 = false;
  bool response_b64 = false;
  // No byte for this long ends the call (1 to 600 s).
  std::chrono::seconds idle_timeout{120};
  std::optional<std::string> stream_id;
};
// `proxy_http_stream`: null after the end marker went out, else a user text.
std::expected<void, std::string> proxy_http_stream(const HttpStream& s, const cmd::Channel& on_chunk);
// The idle time-out a page asked for, in seconds: 120 when none, kept within 1 to 600.
std::chrono::seconds stream_idle_timeout(std::optional<std::uint32_t> secs);

// How many bytes at the end of `bytes` may still become one character when
// more bytes follow (0 to 3); everything before them can be decoded now.
std::size_t incomplete_utf8_tail(std::string_view bytes);

}  // namespace halm::zanu
