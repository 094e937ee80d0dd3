// The MCP bridge: the shared state behind the loopback MCP endpoint, its token
// and bridge folder, the pending tool calls that wait for the page, and the
// page's commands that start, stop and inspect the server.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform_dirs.h"
#include "common/value.h"

namespace halm::mcp::bridge {

inline constexpr std::uint16_t kDefaultPort = 9878;
inline constexpr std::chrono::seconds kToolCallTimeout{30};
// How long one client connection may stay open, however busy it keeps itself:
// past it the connection closes once its current request is answered.
inline constexpr std::chrono::minutes kConnectionLifetime{5};
// A request's whole body, from the end of its headers: a byte now and then
// does not extend it.
inline constexpr std::chrono::seconds kBodyTimeout{10};
inline constexpr std::size_t kMaxSeenClients = 32;
inline constexpr std::string_view kNotInitialised = "mcp bridge not initialised";

// Delivers an event to the program's web views; the error is the shell's text.
using Emitter = std::function<std::expected<void, std::string>(std::string_view name, std::string_view payload_json)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The receiving side of one forwarded tool call: the page's answer arrives here
// at most once. `wake` (set by the waiting request) is called under the lock
// when a value lands, so it never outlives the waiter.
class PendingSlot {
 public:
  // Hands the value to the waiting request; false when nobody waits any more
  // or an answer was taken already.
  bool send(wire::Value v);
  // The waiting side: installs its wake-up, then takes the value when there is one.
  void set_wake(std::function<void()> wake);
  std::optional<wire::Value> take();
  bool ready();
  // The waiting side gives up (time-out, client gone, request ended).
  void close();

 private:
  std::mutex mu_;
  std::optional<wire::Value> value_;
  bool closed_ = false;
  std::function<void()> wake_;
};

struct McpBridgeState {
  std::chrono::milliseconds tool_call_timeout = kToolCallTimeout;
  std::chrono::milliseconds connection_lifetime = kConnectionLifetime;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  Emitter emitter;
  SteadyClock now;
  std::uint16_t port = kDefaultPort;

  std::mutex pending_mu;
  std::map<std::uint64_t, std::shared_ptr<PendingSlot>> pending;
  std::atomic<std::uint64_t> next_call_id{1};

  std::mutex rate_mu;
  std::deque<std::chrono::steady_clock::time_point> rate_window;

  std::mutex client_mu;
  std::optional<std::string> current_client;

  std::mutex seen_mu;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> seen;

  std::mutex token_mu;
  bool token_loaded = false;
  std::array<std::uint8_t, 32> token_digest{};
};

// A state with the real clock, the 30-second time-out and the given emitter.
std::shared_ptr<McpBridgeState> make_state(Emitter emitter, std::uint16_t port = kDefaultPort);

// ---- token and bridge folder

// SHA-256 of the bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
void set_token_digest(McpBridgeState& s, const std::array<std::uint8_t, 32>& digest);
// Compares digests in constant time; false while no token is loaded.
bool token_matches(McpBridgeState& s, std::string_view presented);

// "mcp-render-bridge" in the app data folder, 0700.
std::expected<std::filesystem::path, std::string> bridge_dir(const platform_dirs::EnvReader& env = platform_dirs::process_env());
// Writes a fresh 64-hex-digit token (0600, created exclusively, never through a link).
std::expected<std::string, std::string> ensure_token(const std::filesystem::path& dir);
// The token in force: the trimmed file, or a fresh one when the file is missing,
// unreadable, blank, not a plain file or readable by others.
std::expected<std::string, std::string> load_or_create_token(const std::filesystem::path& dir);
// The token file's trimmed text as the page may see it; none when it is absent,
// blank or would be replaced by the next start.
std::optional<std::string> read_token(const std::filesystem::path& dir);
std::expected<void, std::string> write_bridge_json(const std::filesystem::path& dir, std::uint16_t port);

// ---- clients, rate, pending calls

void record_client(McpBridgeState& s, std::string_view name);
std::optional<std::string> current_client(McpBridgeState& s);
void set_current_client(McpBridgeState& s, std::string name);
// Sliding window: at most 10 accepted tool calls in any 10 seconds.
bool check_rate(McpBridgeState& s);
bool complete_pending(McpBridgeState& s, std::uint64_t call_id, wire::Value v);
void fail_all_pending(McpBridgeState& s, const wire::Value& v);
// Removes the entry of a call whose waiter gave up.
void drop_pending(McpBridgeState& s, std::uint64_t call_id);

// {"content":[{"type":"text","text":T}],"isError":true}
wire::Value tool_error(std::string_view text);
inline wire::Value tool_error_owned(std::string text) { return tool_error(text); }

// ---- the managed bridge and the page's commands

struct LastStartError {
  std::string message;
  std::string kind;  // "port-conflict" or "io"
  std::uint64_t at_ms = 0;
};

struct SeenClient {
  std::string name;
  std::uint64_t last_seen_secs = 0;
};

// The McpBridgeStatus record. Only the status command reports the last start
// error; start and stop leave those members out.
struct BridgeStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::optional<std::string> token_path;
  std::vector<SeenClient> clients;  // most recently seen first, then by name
  bool reports_last_error = false;
  std::optional<LastStartError> last_error;
};

// The record as of now; with `last` it reports *last as the last start error.
BridgeStatus status_record(bool running, McpBridgeState& s, const std::optional<LastStartError>* last = nullptr,
                           const platform_dirs::EnvReader& env = platform_dirs::process_env());
// {"running","port","tokenPath","clientCount","clients":[{"name","lastSeenSecs"}]} and, when reported,
// "lastError", "lastErrorKind", "lastErrorAt" (null without one).
std::string bridge_status_json(const BridgeStatus& st);

class ServerHandle;  // a running server (server.cpp)

struct McpBridge {
  std::shared_ptr<McpBridgeState> state;
  std::mutex slot_mu;
  std::shared_ptr<ServerHandle> server;
  std::mutex error_mu;
  std::optional<LastStartError> last_error;
};

// Creates the process's bridge once (later calls keep the first); starts nothing.
void init_state(Emitter emitter);
// The process's bridge, or null before init_state.
McpBridge* bridge();

// The port the bridge serves: 9878, or HALM_TEST_MCP_PORT in test mode.
std::uint16_t configured_port();

// The page's bridge commands.
std::expected<BridgeStatus, std::string> start(McpBridge& b);
BridgeStatus stop(McpBridge& b);
BridgeStatus status(McpBridge& b);
std::expected<std::optional<std::string>, std::string> token_command();
std::expected<std::string, std::string> regenerate_token(McpBridge& b);
bool result_command(McpBridge& b, std::uint64_t call_id, wire::Value result);

}  // namespace halm::mcp::bridge
