/*
 * Keeps the bearer token, client list, call rate and waiting tool calls of the loopback MCP
 * endpoint, and starts and stops the server over them. A start loads or creates the token file,
 * puts only its digest into the shared state, writes the port file, binds, and then fills the
 * server slot. A forwarded call waits on a slot filed under its call id; the page's answer, a stop
 * or the waiter itself takes that entry out again. Each group of shared fields has its own mutex,
 * and slow work such as file access, binding and shutdown runs outside the server slot's lock.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app/hostlog.h"
#include "app/startup.h"
#include "common/clock.h"
#include "common/hash.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"
#include "mcp/bridge.h"
#include "mcp/script_files.h"
#include "mcp/server.h"

namespace halm::mcp::bridge {

namespace fs = std::filesystem;

// ---- one-shot answer slot

bool PendingSlot::send(wire::Value v) {
  // The wake-up runs with this non-recursive mutex held, so it must only signal the waiter;
  // calling back into the slot from it would deadlock.
  std::lock_guard lk(mu_);
  if (closed_ || value_) return false;
  value_ = std::move(v);
  if (wake_) wake_();
  return true;
}

// Installing a wake-up does not fire it for a value that landed earlier, so the waiter has to try
// the slot once more afterwards.
void PendingSlot::set_wake(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

std::optional<wire::Value> PendingSlot::take() {
  std::lock_guard lk(mu_);
  if (!value_) return std::nullopt;
  // Taking the answer also ends the wait, so a later send is refused.
  closed_ = true;
  return std::move(value_);
}

bool PendingSlot::ready() {
  std::lock_guard lk(mu_);
  return value_.has_value();
}

// Because send calls the wake-up under the same lock, no wake-up is running or can still come once
// this returns. The waiter may then destroy whatever its callback refers to.
void PendingSlot::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  wake_ = nullptr;
}

std::shared_ptr<McpBridgeState> make_state(Emitter emitter, std::uint16_t port) {
  auto s = std::make_shared<McpBridgeState>();
  s->emitter = std::move(emitter);
  s->now = [] { return std::chrono::steady_clock::now(); };
  s->port = port;
  return s;
}

// ---- token

std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return hash::sha256(bytes); }

void set_token_digest(McpBridgeState& s, const std::array<std::uint8_t, 32>& digest) {
  std::lock_guard lk(s.token_mu);
  s.token_digest = digest;
  s.token_loaded = true;
}

bool token_matches(McpBridgeState& s, std::string_view presented) {
  // The digest is copied out under the lock and the hashing happens after it. Hashing the
  // presented text first gives both sides 32 bytes, whatever length the client sent.
  bool loaded = false;
  std::array<std::uint8_t, 32> want{};
  {
    std::lock_guard lk(s.token_mu);
    loaded = s.token_loaded;
    want = s.token_digest;
  }
  if (!loaded) return false;
  const auto got = sha256(presented);
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

namespace {

constexpr std::string_view kTokenFile = "token";
constexpr std::size_t kTokenReadCap = 64 * 1024;

std::string elided(const fs::path& p) { return hostlog::elide_path(p); }

// Reads the token file without following a link and without hanging on a
// FIFO; none when it is not a private plain file of ours or not UTF-8.
std::optional<std::string> read_private_token(const fs::path& file) {
  // O_NONBLOCK lets the open of a FIFO return instead of waiting for a writer. The checks below
  // use fstat on this descriptor rather than the path, so they describe the very file that is
  // read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // The mask 077 covers every group and other bit: mode 0600 leaves 0 and passes, 0640 leaves 040
  // and is refused.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid() &&
            static_cast<std::size_t>(st.st_size) <= kTokenReadCap;
  if (ok) {
    auto bytes = os_io::read_fd(fd, kTokenReadCap);
    // The size is checked again because the file may have grown since fstat.
    ok = bytes && bytes->size() <= kTokenReadCap;
    if (ok) text = std::move(*bytes);
  }
  ::close(fd);
  if (!ok || !text::validate_utf8(text)) return std::nullopt;
  return std::string(text::trim(text));
}

}  // namespace

std::expected<fs::path, std::string> bridge_dir(const platform_dirs::EnvReader& env) {
  const fs::path dir = HALM_TRY(mcp::scripts::app_data_folder("mcp-render-bridge", env));
  // The folder holds the bearer token: nobody else may list or open it.
  mcp::scripts::keep_private(dir);
  return dir;
}

std::expected<std::string, std::string> ensure_token(const fs::path& dir) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // from where it stopped until all 32 are filled.
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("getrandom: " + os_io::os_error_text(errno));
    got += static_cast<std::size_t>(n);
  }
  const std::string token =
      hash::hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const fs::path file = dir / kTokenFile;
  ::unlink(file.c_str());
  // O_EXCL fails on an existing name, hence the unlink before it. The umask can take bits away
  // from the mode given here, so fchmod then sets exactly 0600.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", elided(file), os_io::os_error_text(errno)));
  ::fchmod(fd, 0600);
  const int err = os_io::write_all(fd, token);
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("write {}: {}", elided(file), os_io::os_error_text(err)));
  return token;
}

// A blank file comes back as an empty string and counts as missing, so an empty token is never put
// in force.
std::expected<std::string, std::string> load_or_create_token(const fs::path& dir) {
  if (auto t = read_private_token(dir / kTokenFile); t && !t->empty()) return std::move(*t);
  return ensure_token(dir);
}

std::optional<std::string> read_token(const fs::path& dir) {
  auto t = read_private_token(dir / kTokenFile);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::expected<void, std::string> write_bridge_json(const fs::path& dir, std::uint16_t port) {
  const fs::path file = dir / "bridge.json";
  const auto fail = [&](int err) {
    return std::unexpected(fmt::format("write {}: {}", elided(file), os_io::os_error_text(err)));
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  // Doubled braces are fmt's escape for literal ones: port 9878 is written as {"port":9878} and a
  // newline.
  const int err = os_io::write_all(fd, fmt::format("{{\"port\":{}}}\n", port));
  ::close(fd);
  if (err != 0) return fail(err);
  return {};
}

// ---- clients, rate, pending

void record_client(McpBridgeState& s, std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return;
  const auto now = s.now();
  std::lock_guard lk(s.seen_mu);
  auto it = s.seen.find(trimmed);
  // Only a new name can push another out; a known one just gets a fresh time. With 32 names held,
  // a 33rd replaces the one seen longest ago.
  if (it == s.seen.end() && s.seen.size() >= kMaxSeenClients) {
    auto oldest = std::min_element(s.seen.begin(), s.seen.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    s.seen.erase(oldest);
  }
  s.seen.insert_or_assign(std::string(trimmed), now);
}

std::optional<std::string> current_client(McpBridgeState& s) {
  std::lock_guard lk(s.client_mu);
  return s.current_client;
}

void set_current_client(McpBridgeState& s, std::string name) {
  std::lock_guard lk(s.client_mu);
  s.current_client = std::move(name);
}

bool check_rate(McpBridgeState& s) {
  constexpr auto kWindow = std::chrono::seconds(10);
  constexpr std::size_t kMaxCalls = 10;
  std::lock_guard lk(s.rate_mu);
  // The clock is read under the lock so that the queue stays in time order, which the trimming
  // from the front relies on. The comparison is strict: after calls at 0, 1, ... 9 s, one at 10 s
  // is refused because the first is exactly 10 s old, and one at 10.5 s is accepted.
  const auto now = s.now();
  while (!s.rate_window.empty() && now - s.rate_window.front() > kWindow) s.rate_window.pop_front();
  // A refused call is not recorded, so retrying does not lengthen the wait.
  if (s.rate_window.size() >= kMaxCalls) return false;
  s.rate_window.push_back(now);
  return true;
}

// The entry leaves the map before the value is sent, so a second answer for the same id finds
// nothing and returns false. Sending after the map's lock is released keeps the wake-up from
// running under it.
bool complete_pending(McpBridgeState& s, std::uint64_t call_id, wire::Value v) {
  std::shared_ptr<PendingSlot> slot;
  {
    std::lock_guard lk(s.pending_mu);
    auto it = s.pending.find(call_id);
    if (it == s.pending.end()) return false;
    slot = std::move(it->second);
    s.pending.erase(it);
  }
  return slot->send(std::move(v));
}

void fail_all_pending(McpBridgeState& s, const wire::Value& v) {
  std::map<std::uint64_t, std::shared_ptr<PendingSlot>> taken;
  {
    std::lock_guard lk(s.pending_mu);
    // The swap empties the map in one step; a call registered after it is not failed by this
    // round.
    taken.swap(s.pending);
  }
  for (auto& [id, slot] : taken) slot->send(v);
}

void drop_pending(McpBridgeState& s, std::uint64_t call_id) {
  std::lock_guard lk(s.pending_mu);
  s.pending.erase(call_id);
}

wire::Value tool_error(std::string_view text) {
  wire::Object item{{"type", wire::Value("text")}, {"text", wire::Value(text)}};
  return wire::Value(wire::Object{{"content", wire::Value(wire::Array{wire::Value(std::move(item))})},
                                  {"isError", wire::Value(true)}});
}

BridgeStatus status_record(bool running, McpBridgeState& s, const std::optional<LastStartError>* last,
                           const platform_dirs::EnvReader& env) {
  BridgeStatus st;
  st.running = running;
  st.port = s.port;
  if (auto dir = bridge_dir(env)) st.token_path = text::lossy_utf8((*dir / kTokenFile).string());
  {
    const auto now = s.now();
    std::lock_guard lk(s.seen_mu);
    for (const auto& [name, at] : s.seen) {
      // The clock was read before the lock, so a client recorded in between can carry a later
      // time; its age is then 0 instead of negative. Ages are cut to whole seconds, so 1.2 s and
      // 1.9 s tie at 1 and sort by name.
      const auto age = now > at ? std::chrono::duration_cast<std::chrono::seconds>(now - at).count() : 0;
      st.clients.push_back({name, static_cast<std::uint64_t>(age)});
    }
  }
  std::sort(st.clients.begin(), st.clients.end(), [](const SeenClient& a, const SeenClient& b) {
    return a.last_seen_secs != b.last_seen_secs ? a.last_seen_secs < b.last_seen_secs : a.name < b.name;
  });
  // A null pointer leaves the error members out of the JSON, while a pointer to an empty optional
  // writes them as null.
  if (last) {
    st.reports_last_error = true;
    st.last_error = *last;
  }
  return st;
}

std::string bridge_status_json(const BridgeStatus& st) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("running", st.running)
        .field("port", st.port)
        .field("tokenPath", st.token_path)
        .field("clientCount", st.clients.size());
    {
      auto a = o.array("clients");
      for (const auto& c : st.clients) a.object().field("name", c.name).field("lastSeenSecs", c.last_seen_secs);
    }
    if (st.reports_last_error) {
      const auto& e = st.last_error;
      o.field("lastError", e ? std::optional<std::string>(e->message) : std::nullopt)
          .field("lastErrorKind", e ? std::optional<std::string>(e->kind) : std::nullopt)
          .field("lastErrorAt", e ? std::optional<std::uint64_t>(e->at_ms) : std::nullopt);
    }
  });
}

// ---- the managed bridge

namespace {
std::atomic<McpBridge*> g_bridge{nullptr};
std::mutex g_init_mu;

// A clock before the epoch is raised to 0, as a negative value would wrap to a huge number in the
// unsigned type.
std::uint64_t now_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(clock::now_ms(), 0)); }

void record_last_error(McpBridge& b, std::string message, std::string kind) {
  std::lock_guard lk(b.error_mu);
  b.last_error = LastStartError{std::move(message), std::move(kind), now_ms()};
}
}  // namespace

void init_state(Emitter emitter) {
  std::lock_guard lk(g_init_mu);
  if (g_bridge.load()) return;
  auto* b = new McpBridge();  // lives for the process: serve threads may outlast main
  b->state = make_state(std::move(emitter), configured_port());
  // Published only once its state is set, so bridge(), which takes no lock, sees either null or a
  // complete bridge.
  g_bridge.store(b);
}

McpBridge* bridge() { return g_bridge.load(); }

std::uint16_t configured_port() {
  if (!startup::test_mode()) return kDefaultPort;
  const char* v = std::getenv("HALM_TEST_MCP_PORT");
  if (!v || !*v) return kDefaultPort;
  unsigned port = 0;
  const std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be a number from 1 to 65535: "80x" stops early, and "70000" fits the wider
  // unsigned but not a port, so both give the default.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(port);
}

std::expected<BridgeStatus, std::string> start(McpBridge& b) {
  auto& s = *b.state;
  {
    std::lock_guard lk(b.slot_mu);
    if (b.server) return status_record(true, s);
  }
  const fs::path dir = HALM_TRY(bridge_dir());
  const std::string token = HALM_TRY(load_or_create_token(dir));
  set_token_digest(s, sha256(token));
  HALM_TRY_VOID(write_bridge_json(dir, s.port));

  auto bound = ServerHandle::bind(s.port);
  if (!bound) {
    const bool conflict = bound.error().code == EADDRINUSE;
    std::string message =
        conflict ? fmt::format("Halm's MCP port {0} is held by another instance \u2014 quit the other Halm (or whatever is "
                               "bound to 127.0.0.1:{0}) and retry.",
                               s.port)
                 : fmt::format("could not start the MCP bridge on 127.0.0.1:{}: {}", s.port, bound.error().text);
    record_last_error(b, message, conflict ? "port-conflict" : "io");
    return std::unexpected(std::move(message));
  }
  {
    // Cleared before serving begins, so that a failure reported by the new serve task is not
    // wiped.
    std::lock_guard lk(b.error_mu);
    b.last_error.reset();
  }
  // Held until the return, across the serve call too. The error callback takes the same mutex, so
  // serve must not run it inside that call.
  std::lock_guard lk(b.slot_mu);
  if (b.server) return status_record(true, s);  // another start won; our listener closes with `bound`
  b.server = *bound;
  // A serve task that fails by itself empties the slot it filled, so the
  // status never reports a server that does not listen.
  (*bound)->serve(b.state, [&b, handle = std::weak_ptr<ServerHandle>(*bound)](std::string error) {
    {
      // A stop and a new start may have put another server into the slot by now, so it is emptied
      // only if it still holds this one. The weak pointer keeps the callback from extending the
      // server's life.
      std::lock_guard slk(b.slot_mu);
      if (b.server && b.server == handle.lock()) b.server.reset();
    }
    record_last_error(b, "mcp-bridge serve error: " + error, "io");
  });
  return status_record(true, s);
}

BridgeStatus stop(McpBridge& b) {
  std::shared_ptr<ServerHandle> server;
  {
    // The server is moved out and shut down after the lock is released, since a failing serve task
    // needs this lock to report its error.
    std::lock_guard lk(b.slot_mu);
    server = std::move(b.server);
    b.server.reset();
  }
  if (server) server->shutdown();
  // Waiting calls get an error now rather than sitting until their time-out.
  fail_all_pending(*b.state, tool_error("bridge disabled"));
  {
    std::lock_guard lk(b.state->seen_mu);
    b.state->seen.clear();
  }
  return status_record(false, *b.state);
}

// The two locks are taken one after the other, never nested, so the running flag and the error may
// come from slightly different moments.
BridgeStatus status(McpBridge& b) {
  bool running = false;
  {
    std::lock_guard lk(b.slot_mu);
    running = b.server != nullptr;
  }
  std::optional<LastStartError> last;
  {
    std::lock_guard lk(b.error_mu);
    last = b.last_error;
  }
  return status_record(running, *b.state, &last);
}

// Creates no token: an error means the folder could not be had, an empty result that no usable
// token is there.
std::expected<std::optional<std::string>, std::string> token_command() {
  const fs::path dir = HALM_TRY(bridge_dir());
  return read_token(dir);
}

std::expected<std::string, std::string> regenerate_token(McpBridge& b) {
  const fs::path dir = HALM_TRY(bridge_dir());
  std::string token = HALM_TRY(ensure_token(dir));
  // Reached only when the new file was written. From here the old token no longer matches, and a
  // running server needs no restart.
  set_token_digest(*b.state, sha256(token));
  return token;
}

// False tells the page that its answer came too late or that the id is unknown.
bool result_command(McpBridge& b, std::uint64_t call_id, wire::Value result) {
  return complete_pending(*b.state, call_id, std::move(result));
}

}  // namespace halm::mcp::bridge
