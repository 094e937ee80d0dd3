// The bridge's pieces with injected clocks, time-outs and emitters: the wait
// for the page, the rate window, and a serve task that dies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/wire.h"
#include "support/files.h"
#include "support/ports.h"
#include "mcp/bridge.h"
#include "mcp/endpoint.h"
#include "mcp/server.h"

using namespace halm;
using namespace halm::mcp::bridge;
namespace asio = boost::asio;

namespace {

// The digest of "tok" and port 9878 match the Authorization and Host values that call_request
// sends, so forwarded calls get past both checks. The default of 30 s is far longer than these
// tests run, so a time-out cannot pass for another outcome.
std::shared_ptr<McpBridgeState> state_with(Emitter emitter, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto s = make_state(std::move(emitter), 9878);
  s->tool_call_timeout = timeout;
  set_token_digest(*s, sha256("tok"));
  return s;
}

McpRequest call_request(const std::string& body) {
  // Static strings outlive the returned request, which matters should it refer to them instead of
  // copying. The body has to last as long, as kListCall does.
  static const std::string host = "127.0.0.1:9878", auth = "Bearer tok";
  return McpRequest{host, auth, body};
}

const std::string kListCall = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"morphview_list"}})";

// Runs the coroutine to its end on the calling thread. ioc.run() must come before fut.get(): no
// other thread drives the context, so waiting on the future first would block forever. An
// exception thrown in handle_mcp comes out of fut.get().
HttpAnswer run(std::shared_ptr<McpBridgeState> s, McpRequest req, ClientWatch* watch = nullptr) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, handle_mcp(std::move(s), req, watch), asio::use_future);
  ioc.run();
  return fut.get();
}

// Takes pending_mu because the map is shared with whichever thread completes a call.
std::size_t pending_count(McpBridgeState& s) {
  std::lock_guard lk(s.pending_mu);
  return s.pending.size();
}

}  // namespace

TEST(McpForward, PageAnswerFromAnotherThreadBecomesTheResult) {
  // Declared ahead of the emitter, which captures it by reference. It is still null while
  // state_with runs and is set by the time run() leads to the emitter being called.
  std::shared_ptr<McpBridgeState> s;
  std::thread page;
  s = state_with([&](std::string_view name, std::string_view payload) -> std::expected<void, std::string> {
    EXPECT_EQ(name, "mcp:tools-call");
    // The request has no arguments and names no client, hence the empty args and the null client.
    // The callId is the bridge's own counter, starting at 1, and is unrelated to the JSON-RPC id
    // 7.
    EXPECT_EQ(payload, R"({"args":{},"callId":1,"client":null,"name":"morphview_list"})");
    page = std::thread([&] {
      // The delay lets the emitter return first, so the answer normally arrives while the
      // coroutine is already waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(complete_pending(*s, 1, *wire::parse(R"({"b":1,"a":2})")));
    });
    return {};
  });
  const auto a = run(s, call_request(kListCall));
  // Joined before the checks: destroying a joinable std::thread terminates the process, and the
  // thread still uses s.
  page.join();
  EXPECT_EQ(a.status, 200u);
  // The page sent b before a, but the result is written with its keys in sorted order. The id is
  // the client's 7, not the call id 1.
  EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":7,"result":{"a":2,"b":1}})");
  EXPECT_EQ(pending_count(*s), 0u);
  // The first completion took the entry out, so a second one for the same id reports false.
  EXPECT_FALSE(complete_pending(*s, 1, wire::Value(1)));
}

TEST(McpForward, TimeOutAnswersTheClientAndForgetsTheCall) {
  // The emitter succeeds but nobody ever completes the call, so the 50 ms limit is what ends the
  // wait.
  auto s = state_with([](auto, auto) -> std::expected<void, std::string> { return {}; }, std::chrono::milliseconds(50));
  const auto a = run(s, call_request(kListCall));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body,
            R"j({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Halm UI did not respond (window closed or bridge disabled?)"}})j");
  EXPECT_EQ(pending_count(*s), 0u);
  EXPECT_FALSE(complete_pending(*s, 1, wire::Value(1)));  // the late answer finds nothing
  // Id 1 was used up and is not handed out again, so a late answer to it cannot be matched to a
  // newer call.
  EXPECT_EQ(s->next_call_id.load(), 2u);
}

TEST(McpForward, FailingEmitterLeavesNoPendingEntry) {
  // The emitter's error text ends up after the fixed prefix in the message the client gets. The
  // entry made for the call has to be removed on this path too, since no page will ever complete
  // it.
  auto s = state_with([](auto, auto) -> std::expected<void, std::string> { return std::unexpected(std::string("no window")); });
  const auto a = run(s, call_request(kListCall));
  EXPECT_EQ(a.body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"failed to reach the Halm UI: no window"}})");
  EXPECT_EQ(pending_count(*s), 0u);
}

TEST(McpForward, ClientThatHangsUpGetsNothingAndLeavesNoEntry) {
  struct GoneAtOnce final : ClientWatch {
    // Reports the hang-up from inside arm(), the earliest moment possible, so the handler must
    // cope with on_gone running before arm() has returned.
    void arm(std::function<void()> on_gone) override { on_gone(); }
    void disarm() override { disarmed = true; }
    bool disarmed = false;
  } watch;
  auto s = state_with([](auto, auto) -> std::expected<void, std::string> { return {}; });
  const auto a = run(s, call_request(kListCall), &watch);
  // With send false there is no answer to write, as the peer has gone. The watch must be disarmed
  // on this path as well.
  EXPECT_FALSE(a.send);
  EXPECT_TRUE(watch.disarmed);
  EXPECT_EQ(pending_count(*s), 0u);
  EXPECT_FALSE(complete_pending(*s, 1, wire::Value(1)));
}

TEST(McpForward, StopAnswersWaitingCallsWithBridgeDisabled) {
  std::shared_ptr<McpBridgeState> s;
  s = state_with([&](auto, auto) -> std::expected<void, std::string> {
    // Runs inside the emitter, so the call must already be in the pending map when the event goes
    // out. Were it registered afterwards, this would find nothing to fail and the call would wait
    // for its time-out.
    fail_all_pending(*s, tool_error("bridge disabled"));
    return {};
  });
  const auto a = run(s, call_request(kListCall));
  // A tool error travels as a normal result with isError set, unlike the time-out and emitter
  // failures, which use the JSON-RPC error member.
  EXPECT_EQ(a.body,
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"bridge disabled","type":"text"}],"isError":true}})");
}

TEST(McpRate, SlidingWindowOfTenInTenSeconds) {
  auto s = state_with([](auto, auto) -> std::expected<void, std::string> { return {}; });
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The state reads time through this function, so the test moves the window by assigning to now
  // and never sleeps.
  s->now = [&] { return now; };
  const auto t0 = now;
  for (int i = 0; i < 10; ++i) {
    now = t0 + std::chrono::milliseconds(i);
    EXPECT_TRUE(check_rate(*s)) << i;
  }
  // Ten calls are recorded, at t0 to t0 + 9 ms, so an eleventh at t0 + 9 ms is refused.
  EXPECT_FALSE(check_rate(*s));
  now = t0 + std::chrono::seconds(10);  // the first call is exactly 10.000 s old: still inside
  EXPECT_FALSE(check_rate(*s));
  // One nanosecond later the entry at t0 drops out and frees one place. The nine from t0 + 1 ms to
  // t0 + 9 ms remain, and the accepted call makes ten again.
  now = t0 + std::chrono::seconds(10) + std::chrono::nanoseconds(1);
  EXPECT_TRUE(check_rate(*s));
  EXPECT_FALSE(check_rate(*s));  // refused calls are not recorded, and the window is full again
  now = t0 + std::chrono::seconds(30);
  EXPECT_TRUE(check_rate(*s));
}

TEST(McpClients, EvictsTheClientSeenLongestAgo) {
  auto s = state_with([](auto, auto) -> std::expected<void, std::string> { return {}; });
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  s->now = [&] { return now; };
  // c0 is seen at second 1 and c31 at second 32, which fills the table to its limit of 32.
  for (int i = 0; i < 32; ++i) {
    now += std::chrono::seconds(1);
    record_client(*s, "c" + std::to_string(i));
  }
  now += std::chrono::seconds(1);
  record_client(*s, "c0");  // seen again: now the newest
  record_client(*s, "  ");  // blank names are ignored
  now += std::chrono::seconds(1);
  // Stored trimmed, as "new". It is the 33rd name, so one must go: c0 was refreshed at second 33,
  // which leaves c1, seen at second 2, as the oldest.
  record_client(*s, " new ");
  std::lock_guard lk(s->seen_mu);
  EXPECT_EQ(s->seen.size(), 32u);
  EXPECT_TRUE(s->seen.contains("c0"));
  EXPECT_FALSE(s->seen.contains("c1"));
  EXPECT_TRUE(s->seen.contains("new"));
}

TEST(McpRequest, ReaderTable) {
  struct Row {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  for (const Row& r : std::initializer_list<Row>{
           {R"({"method":"ping"})", nullptr},
           {R"({"jsonrpc":null,"id":null,"method":"ping","params":[1]})", nullptr},
           {R"({"jsonrpc":2,"method":"ping"})", "invalid type: integer `2`, expected a string"},
           {R"({"id":1})", "missing field `method`"},
           {R"({"method":5})", "invalid type: integer `5`, expected a string"},
           {R"({"method":"a","method":"b"})", "duplicate field `method`"},
           {R"("text")", "invalid type: string \"text\", expected struct RpcRequest"},
       }) {
    auto v = wire::parse(r.json);
    // Each row must parse as JSON, the one with two method keys included. Duplicates therefore
    // have to survive wire::parse for the reader to report them.
    ASSERT_TRUE(v) << r.json;
    auto got = read_rpc_request(*v);
    if (r.error) {
      ASSERT_FALSE(got) << r.json;
      EXPECT_EQ(got.error(), r.error);
    } else {
      EXPECT_TRUE(got) << r.json << ": " << got.error();
    }
  }
  // An id of null and an absent id are kept apart: the first holds a null value, the second is
  // empty. JSON-RPC treats a request without an id as a notification, which gets no answer.
  auto with_null = read_rpc_request(*wire::parse(R"({"id":null,"method":"x"})"));
  ASSERT_TRUE(with_null && with_null->id);
  EXPECT_TRUE(with_null->id->is_null());
  EXPECT_FALSE(read_rpc_request(*wire::parse(R"({"method":"x"})"))->id);
}

TEST(McpStatus, WriterTable) {
  BridgeStatus base;
  base.running = true;
  base.port = 9878;
  base.token_path = "/h/.halm/mcp-token";
  base.clients = {{"claude", 0}, {"cli\"x", 12}};
  // Left without its closing brace so that rows can append either "}" or the three error fields.
  const std::string head =
      R"({"running":true,"port":9878,"tokenPath":"/h/.halm/mcp-token","clientCount":2,)"
      R"("clients":[{"name":"claude","lastSeenSecs":0},{"name":"cli\"x","lastSeenSecs":12}])";
  // Changes a copy, so one row's edits do not leak into base or the next row.
  auto with = [&](auto change) {
    BridgeStatus st = base;
    change(st);
    return st;
  };
  // The flag reports_last_error decides whether the three error keys appear at all. When it is set
  // without an error held, they are written as null instead of being left out.
  const std::vector<std::pair<BridgeStatus, std::string>> rows = {
      {base, head + "}"},
      {with([](BridgeStatus& st) { st.reports_last_error = true; }),
       head + R"(,"lastError":null,"lastErrorKind":null,"lastErrorAt":null})"},
      {with([](BridgeStatus& st) {
         st.reports_last_error = true;
         st.last_error = LastStartError{"port held", "port-conflict", 1700000000000};
       }),
       head + R"(,"lastError":"port held","lastErrorKind":"port-conflict","lastErrorAt":1700000000000})"},
      // An error held but not asked for stays out (start and stop).
      {with([](BridgeStatus& st) { st.last_error = LastStartError{"x", "io", 1}; }), head + "}"},
      {BridgeStatus{}, R"({"running":false,"port":0,"tokenPath":null,"clientCount":0,"clients":[]})"},
  };
  for (const auto& [st, want] : rows) EXPECT_EQ(bridge_status_json(st), want);
}

TEST(McpServe, ServeTaskThatDiesEmptiesTheSlotAndRecordsAnIoError) {
  // HOME and XDG_DATA_HOME are pointed into this directory before start(), so paths derived from
  // them do not land in the real home.
  halm::testing::TempDir tmp("mcp-serve");
  const std::filesystem::path home = tmp.path();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::unsetenv("HALM_APP_DIR");

  McpBridge b;
  b.state = make_state([](auto, auto) -> std::expected<void, std::string> { return {}; },
                       static_cast<std::uint16_t>(halm::testing::free_port()));
  ASSERT_TRUE(start(b));
  int fd = -1;
  {
    // The slot is shared with the serve task, which empties it when it ends, so the server is read
    // under slot_mu.
    std::lock_guard lk(b.slot_mu);
    ASSERT_TRUE(b.server);
    fd = b.server->native_listener();
  }
  ::shutdown(fd, SHUT_RDWR);  // accept() now fails for good
  bool ended = false;
  // Waits up to 200 times 50 ms, that is 10 s. The lock is taken after the sleep and dropped at
  // the end of each turn, which leaves the serve task room to clear the slot.
  for (int i = 0; i < 200 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(b.slot_mu);
    ended = b.server == nullptr;
  }
  ASSERT_TRUE(ended);
  const auto st = status(b);
  EXPECT_FALSE(st.running);
  ASSERT_TRUE(st.last_error);
  EXPECT_EQ(st.last_error->kind, "io");
  // Just the prefix is compared, because the rest depends on the system's error text.
  EXPECT_TRUE(st.last_error->message.starts_with("mcp-bridge serve error: ")) << st.last_error->message;
  // A new start works and clears the error.
  ASSERT_TRUE(start(b));
  EXPECT_FALSE(status(b).last_error);
  stop(b);
}
