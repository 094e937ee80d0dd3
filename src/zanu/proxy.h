// Arbitrary HTTP requests and file uploads for the page, and the model
// registry search.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/command.h"

namespace halm::zanu {

struct ProxyRequest {
  std::string method;
  std::string url;
  cmd::StringMap headers;
  std::optional<std::string> body;
  // The whole exchange, from connecting to the last body byte.
  std::chrono::seconds timeout{30};
};
// The time limit a page asked for, in seconds: 30 when none, kept within 1 to 600.
std::chrono::seconds request_timeout(std::optional<std::uint32_t> secs);
// `proxy_http_request`: the whole response, or a "method: ", "client build: ",
// "send: " or "body: " text.
std::expected<cmd::HttpReply, std::string> proxy_http_request(const ProxyRequest& r);

struct Upload {
  std::string url;
  cmd::StringMap headers;
  std::string filename;
  std::string mime;
  std::string data_b64;
};
// `service_upload`: the response (no headers kept), or a "data_b64 decode: ",
// "mime: ", "client build: ", "send: " or "body: " text.
std::expected<cmd::HttpReply, std::string> service_upload(const Upload& u);

// Whether the proxy treats the URL as this machine's: its parsed host is
// exactly "localhost", "127.0.0.1" or "::1".
bool proxy_loopback_url(const std::string& url);

// `hf_model_search`: the registry's answer text, or a user text.
std::expected<std::string, std::string> hf_model_search(const std::string& query, std::optional<std::uint32_t> limit);

}  // namespace halm::zanu
