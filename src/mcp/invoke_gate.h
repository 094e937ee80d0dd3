// The invoke gate in front of the dispatcher, and the registry behind the
// "mcpapp" scheme that serves MCP-app windows their documents.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command.h"

namespace halm::mcp::apps {

// Refuses every call from an MCP-app window (answers it, returns true); hands
// every other call to dispatch_command and returns its result.
bool invoke_gate(cmd::CommandCall call);

void register_window(std::string label, std::string html, std::string csp);
void forget_window(std::string_view label);

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};
// Answers one request of the "mcpapp" scheme from its URL path. A document is
// served only to the window of its own label (`requester`); anyone else gets
// the 404.
SchemeResponse serve_scheme(std::string_view path, std::string_view requester);

// No control character (C0 or DEL): the text can travel as an HTTP header value.
bool header_value_safe(std::string_view v);

inline constexpr std::string_view kSandboxUserAgent = "Mozilla/5.0 (Halm MCP-App Sandbox)";

struct OpenHtml {
  std::string label;
  std::string csp;
  std::string html;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> title;
  std::optional<bool> focus;
};
// mcpapp_open_html: checks the input, registers the document and opens its
// isolated window (or focuses the window already open under the label).
std::expected<void, std::string> open_html(OpenHtml req);

// mcpapp_list: the labels of the open MCP-app windows, in the host's order.
std::vector<std::string> open_labels();

// mcpapp_close: closes one MCP-app window; any other label is refused, so
// the page's own windows cannot be closed through this door.
std::expected<void, std::string> close(const std::string& label);

}  // namespace halm::mcp::apps
