// The invoke gate in front of the dispatcher, and the registry behind the
// "mcpapp" scheme that serves MCP-app windows their documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command.h"

namespace halm::mcp_apps {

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
// Answers one request of the "mcpapp" scheme from its URL path.
SchemeResponse serve_scheme(std::string_view path);

}  // namespace halm::mcp_apps
