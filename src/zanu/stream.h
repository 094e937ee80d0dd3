// Hub answers streamed to the page piece by piece, and their cancellation.
#pragma once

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

// How many bytes at the end of `bytes` may still become one character when
// more bytes follow (0 to 3); everything before them can be decoded now.
std::size_t incomplete_utf8_tail(std::string_view bytes);

}  // namespace halm::zanu
