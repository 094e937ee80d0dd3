// The loopback MCP endpoint's handlers: POST /mcp (JSON-RPC 2.0 with the Host
// and token checks, the tool gate, the rate limit and the forwarding of tool
// calls to the page) and GET /health. The HTTP server itself is server.cpp.
#pragma once

#include <utility>  // boost::asio::awaitable needs std::exchange

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "mcp/bridge.h"

namespace halm::mcp::bridge {

inline constexpr std::size_t kBodyLimit = 6 * 1024 * 1024;
inline constexpr std::size_t kHtmlCap = 5 * 1024 * 1024;

// One answer of the endpoint. A request whose client hung up while it waited
// gets none (`send` false).
struct HttpAnswer {
  unsigned status = 200;
  std::string body;  // JSON text; empty for 202
  bool send = true;
};

// Tells a waiting tool call that its client has gone. arm() may be called once
// per wait; on_gone then runs on the serving thread if the peer hangs up before
// disarm().
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  virtual void arm(std::function<void()> on_gone) = 0;
  virtual void disarm() = 0;
};

struct McpRequest {
  std::optional<std::string_view> host;
  std::optional<std::string_view> authorization;
  std::string_view body;
};

// The Host and token checks of POST /mcp, on the headers alone: the refusal,
// or nothing when the request may go on to its body.
std::optional<HttpAnswer> refuse_mcp_headers(McpBridgeState& s, std::optional<std::string_view> host,
                                             std::optional<std::string_view> authorization);
boost::asio::awaitable<HttpAnswer> handle_mcp(std::shared_ptr<McpBridgeState> s, McpRequest req,
                                              ClientWatch* watch = nullptr);
// GET /health: the same Host check as /mcp (the answer names the process).
HttpAnswer health(const McpBridgeState& s, std::optional<std::string_view> host);

// The seven tools of tools/list, in their fixed order.
wire::Value tools_catalog();
// The fixed tool names, in catalogue order.
const std::vector<std::string_view>& tool_names();

// ---- pieces of the handler, exposed for tests

struct RpcRequest {
  std::optional<std::string> jsonrpc;
  std::optional<wire::Value> id;  // present (null included) or absent
  std::string method;
  wire::Value params;
};
std::expected<RpcRequest, std::string> read_rpc_request(const wire::Value& v);
wire::Value initialize_result(McpBridgeState& s, const wire::Value& params);
HttpAnswer rpc_result(const wire::Value& id, const wire::Value& result);
HttpAnswer rpc_error(unsigned status, const wire::Value& id, std::int64_t code, std::string_view message);

enum class ForwardKind { Answered, EmitFailed, TimedOut, ClientGone };
struct ForwardOutcome {
  ForwardKind kind;
  wire::Value value;  // Answered
  std::string error;  // EmitFailed
};
boost::asio::awaitable<ForwardOutcome> forward_tool_call(std::shared_ptr<McpBridgeState> s, std::string name,
                                                         wire::Value args, ClientWatch* watch = nullptr);

}  // namespace halm::mcp::bridge
