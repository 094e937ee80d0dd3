// The loopback HTTP server of the MCP bridge on Boost.Beast: one io_context on
// its own named thread, 127.0.0.1 only, peers of other accounts turned away,
// bounded headers, bodies, connections, receive times and connection lifetimes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "mcp/bridge.h"

namespace halm::mcp::bridge {

struct BindError {
  int code = 0;      // errno value
  std::string text;  // the system's text
};

inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::chrono::seconds kReceiveTimeout{30};

class ServerHandle {
 public:
  // Binds and listens on 127.0.0.1:port (address reuse for TIME_WAIT only, never a shared port).
  static std::expected<std::shared_ptr<ServerHandle>, BindError> bind(std::uint16_t port);
  ~ServerHandle();
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;

  // Serves on the thread "halm-mcp-bridge" until shutdown(). When serving ends
  // by itself with an error, on_failed runs on that thread with the error text.
  void serve(std::shared_ptr<McpBridgeState> state, std::function<void(std::string)> on_failed);
  // Graceful shutdown: no new connections; requests in progress finish; idle
  // connections close. Safe from any thread, more than once.
  void shutdown();
  // The listening socket, for tests that break it.
  int native_listener() const;

  struct Impl;

 private:
  explicit ServerHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace halm::mcp::bridge
