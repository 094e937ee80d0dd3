// Requests to the sibling product's hub and the pieces every request command
// of this folder shares: the loopback test, failure texts, the retry-after
// suffix, the bearer choice and the daemon key file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http.h"
#include "app/network.h"

namespace halm::zanu {

// Whether a URL names this machine by its host text alone: "localhost",
// "127.0.0.1", "::1" or a name under ".localhost" (user info and port ignored).
bool is_loopback_url(std::string_view url);

// One of the five user texts for a request that got no response.
std::string describe_http_error(std::string_view method, std::string_view url, const http::Error& error);

// " [retry-after=N]" for a 429 with a usable Retry-After (N at most 300), else "".
std::string append_retry_after(long status, const std::vector<http::Header>& headers);

// The sibling product's daemon key: <home>/data/key-halm.txt, trimmed; none when
// missing, unreadable, not UTF-8 or blank. Read anew on every call.
std::optional<std::string> zanu_key_file();
// Whether the daemon key may be sent to this URL: never over plain http to a
// host that is not this machine.
bool key_may_travel(std::string_view url);

// The page's token when not empty; else the daemon key for the local daemon's
// URL; else none.
std::optional<std::string> hub_bearer(std::string_view url, const std::string& token);

// A response read whole (or as far as it could be read), with its timings.
struct Exchange {
  http::Response head;  // status and headers; body empty
  std::string body;     // the raw bytes read
  std::optional<http::Error> body_error;  // the body could not be read to its end
  std::chrono::milliseconds headers_ms{0};
  std::chrono::milliseconds drain_ms{0};
};
enum class ExchangeFailure { Setup, NoResponse, Cancelled };
struct ExchangeError {
  ExchangeFailure failure;
  http::Error error;  // Setup, NoResponse
};
// Sends the request and reads the response body up to `cap` bytes (a longer
// body is a read failure). With a cancel token, a fire ends the wait at once.
std::expected<Exchange, ExchangeError> exchange(const http::Request& req, std::size_t cap,
                                                network::CancelToken* cancel = nullptr);

inline constexpr std::size_t kHubBodyCap = 256u * 1024 * 1024;

struct HubPost {
  std::string url;
  std::string token;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<bool> body_b64;
};
// `zanu_proxy`: the response body text, or a user text.
std::expected<std::string, std::string> zanu_proxy(const HubPost& p);
// `zanu_get`: the response body text, or a user text.
std::expected<std::string, std::string> zanu_get(const std::string& url, const std::optional<std::string>& token);

}  // namespace halm::zanu
