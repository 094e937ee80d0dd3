// The bridge's HTTP server spoken to over real loopback sockets: the Host
// check on every route, requests that carry two Host headers, and the
// connection slots that long-lived clients must not keep from a new one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/server.h"
#include "support/ports.h"

using namespace halm::mcp::bridge;

namespace {

// A bridge server on a free loopback port that accepts the token "tok" and lasts as long as the
// object. The emitter does nothing, so these tests stay with requests the server can answer
// without a page.
struct Served {
  std::shared_ptr<McpBridgeState> state;
  std::shared_ptr<ServerHandle> server;
  std::uint16_t port = 0;

  explicit Served(std::chrono::milliseconds lifetime = kConnectionLifetime,
                  std::chrono::milliseconds body_timeout = kBodyTimeout) {
    port = static_cast<std::uint16_t>(halm::testing::free_port());
    state = make_state([](auto, auto) -> std::expected<void, std::string> { return {}; }, port);
    // Both limits are set before serve() is called, so connections never run under the defaults
    // when a test asks for shorter ones.
    state->connection_lifetime = lifetime;
    state->body_timeout = body_timeout;
    set_token_digest(*state, sha256("tok"));
    auto b = ServerHandle::bind(port);
    // A throw here fails the test with the bind error. The destructor does not run for a
    // half-built object, so it never meets a null server.
    if (!b) throw std::runtime_error(b.error().text);
    server = *b;
    server->serve(state, nullptr);
  }
  ~Served() { server->shutdown(); }
};

// Returns a connected descriptor that the caller must close, or -1, which callers catch with
// ASSERT_GE.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One response: the status line, headers and a Content-Length body; "" when
// the server closed (or said nothing within 5 s).
std::string read_response(int fd) {
  std::string got;
  // The full length of the response, unknown (npos) until the blank line after the headers has
  // arrived. With that blank line found at 90 and a Content-Length of 20, it becomes 90 + 4 + 20 =
  // 114.
  std::size_t want = std::string::npos;
  for (;;) {
    if (want == std::string::npos) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t len = 0;
        const std::size_t cl = got.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The test against end ignores a match inside the
        // body, and a response without the header counts as having no body.
        if (cl != std::string::npos && cl < end) len = std::stoul(got.substr(cl + 16));
        want = end + 4 + len;
      }
    }
    if (want != std::string::npos && got.size() >= want) return got.substr(0, want);
    pollfd p{fd, POLLIN, 0};
    // The 5 s apply to each wait for data, not to the response as a whole.
    if (::poll(&p, 1, 5000) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close before the response is complete also gives "", so a truncated answer is not taken
    // for a whole one.
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string exchange(int fd, const std::string& request) {
  // MSG_NOSIGNAL turns a send on a closed connection into an error return; otherwise SIGPIPE would
  // kill the test program. A failed or short send gives "", the same as no answer.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  return read_response(fd);
}

// An empty response gives an empty status, which matches none of the expected lines.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// True when the connection ends within 5 s. Unread data makes it false, so the caller must have
// read the last response completely.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Each line in host_lines brings its own CRLF, and the one added here ends the headers. An empty
// string gives a request with no Host at all.
std::string health_request(const std::string& host_lines) {
  return "GET /health HTTP/1.1\r\n" + host_lines + "\r\n";
}

}  // namespace

TEST(McpHttp, EveryRouteChecksItsOneHostHeader) {
  Served srv;
  const std::string good = "Host: 127.0.0.1:" + std::to_string(srv.port) + "\r\n";
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const auto post = [&](const std::string& host_lines) {
    return "POST /mcp HTTP/1.1\r\n" + host_lines + "Authorization: Bearer tok\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The table separates a wrong or missing Host (403) from more than one (400). Two identical good
  // headers are still refused, so it is the count that matters and not whether they disagree; the
  // order makes no difference either.
  const struct {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"health, own host", health_request(good), "HTTP/1.1 200 OK"},
      {"health, localhost", health_request("Host: localhost\r\n"), "HTTP/1.1 200 OK"},
      {"health, foreign host", health_request("Host: evil.example\r\n"), "HTTP/1.1 403 Forbidden"},
      {"health, no host", health_request(""), "HTTP/1.1 403 Forbidden"},
      {"health, two hosts", health_request(good + "Host: evil.example\r\n"), "HTTP/1.1 400 Bad Request"},
      {"health, the same host twice", health_request(good + good), "HTTP/1.1 400 Bad Request"},
      {"mcp, two hosts, the good one first", post(good + "Host: evil.example\r\n"), "HTTP/1.1 400 Bad Request"},
      {"mcp, two hosts, the good one last", post("Host: evil.example\r\n" + good), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case, so a server that closes after refusing one request does not
    // disturb the next.
    const int fd = connect_to(srv.port);
    ASSERT_GE(fd, 0);
    const std::string answer = exchange(fd, c.request);
    EXPECT_EQ(status_of(answer), c.status);
    if (c.status != "HTTP/1.1 200 OK") {
      // A refusal must not give away a pid field along with the error status.
      EXPECT_EQ(answer.find("\"pid\""), std::string::npos) << answer;
    }
    ::close(fd);
  }
}

TEST(McpHttp, ANewClientGetsInWhenEverySlotIsKeptAlive) {
  Served srv;
  const std::string req = health_request("Host: 127.0.0.1\r\n");
  std::vector<int> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    const int fd = connect_to(srv.port);
    ASSERT_GE(fd, 0);
    // Waiting for the answer proves that the server has taken this connection in before the next
    // one opens. That makes held run from the oldest connection to the newest.
    ASSERT_EQ(status_of(exchange(fd, req)), "HTTP/1.1 200 OK") << i;
    held.push_back(fd);
  }
  // Every slot is taken by a connection that is kept alive; a new client is
  // served all the same, in place of the one open longest.
  const int fresh = connect_to(srv.port);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(status_of(exchange(fresh, req)), "HTTP/1.1 200 OK");
  // Exactly the oldest connection gives way: the front one is closed while the newest still gets
  // an answer on its old socket.
  EXPECT_TRUE(closed_by_server(held.front()));
  EXPECT_EQ(status_of(exchange(held.back(), req)), "HTTP/1.1 200 OK");
  ::close(fresh);
  for (int fd : held) ::close(fd);
}

TEST(McpHttp, AConnectionEndsAfterItsLifetimeHoweverBusy) {
  // At 600 ms and one request per 100 ms, about six requests fit. All 30 would take some 3 s, so
  // reaching 30 means the lifetime was not enforced.
  Served srv(std::chrono::milliseconds(600));
  const std::string req = health_request("Host: 127.0.0.1\r\n");
  const int fd = connect_to(srv.port);
  ASSERT_GE(fd, 0);
  int served = 0;
  std::string last;
  for (int i = 0; i < 30; ++i) {  // a request every 100 ms: never idle for long
    last = exchange(fd, req);
    // The end can show in two ways: the server closes between requests, giving an empty answer, or
    // it announces the close in a last full response.
    if (last.empty()) break;
    ++served;
    if (last.find("Connection: close") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(served, 1);
  EXPECT_LT(served, 30);
  // If the last response announced the close, the close itself must follow.
  EXPECT_TRUE(last.empty() || closed_by_server(fd));
  ::close(fd);
}

namespace {

// The headers of a POST /mcp whose body of `length` bytes is still to come.
std::string mcp_headers(std::size_t length, const std::string& auth_line) {
  // auth_line is either empty or a whole header line with its CRLF; without that ending it would
  // run into Content-Length.
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + auth_line +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string initialize_request() {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  // Sends exactly as many body bytes as announced, so the server can answer at once.
  return mcp_headers(body.size(), "Authorization: Bearer tok\r\n") + body;
}

}  // namespace

TEST(McpHttp, HostAndTokenAreRefusedBeforeAnyBodyIsRead) {
  Served srv;
  // Each case announces 5000 bytes and sends none. The foreign host comes with the right token, so
  // its 403 can come from the Host check alone.
  const struct {
    const char* name;
    std::string headers;
    const char* status;
  } cases[] = {
      {"no token", mcp_headers(5000, ""), "HTTP/1.1 401 Unauthorized"},
      {"wrong token", mcp_headers(5000, "Authorization: Bearer nope\r\n"), "HTTP/1.1 401 Unauthorized"},
      {"foreign host",
       "POST /mcp HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer tok\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(srv.port);
    ASSERT_GE(fd, 0);
    // The body never comes: the answer must not wait for it.
    EXPECT_EQ(status_of(exchange(fd, c.headers)), c.status);
    ::close(fd);
  }
}

TEST(McpHttp, SlowBodiesCannotKeepATokenClientOut) {
  // Whether the slow senders carry no token or the right one, every slot they
  // take can be given to a new client.
  for (const std::string& auth : {std::string(), std::string("Authorization: Bearer tok\r\n")}) {
    SCOPED_TRACE(auth.empty() ? "without a token" : "with the token");
    // A new server for each pass, so slots taken in the first pass do not count in the second.
    Served srv;
    std::vector<int> slow;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      const int fd = connect_to(srv.port);
      ASSERT_GE(fd, 0);
      // Announces 100000 bytes but sends just the first few, which leaves the server waiting for
      // the rest while the slot stays taken.
      const std::string start = mcp_headers(100000, auth) + "{\"jsonrpc\":";
      ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
      slow.push_back(fd);
    }
    // Every slow sender is taken in (each accept looks its peer up) before the clients come.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // One client after another, each while the slow ones hold every other slot.
    const std::string request = initialize_request();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const auto began = std::chrono::steady_clock::now();
      const int fresh = connect_to(srv.port);
      ASSERT_GE(fresh, 0);
      const std::string answer = exchange(fresh, request);
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
      // The serverInfo field shows that initialize was really carried out, not merely that some
      // 200 came back.
      EXPECT_NE(answer.find("\"serverInfo\""), std::string::npos);
      // The limit is far below the 5 s that read_response would wait, so an answer that comes late
      // also fails.
      EXPECT_LT(took, std::chrono::seconds(1));
      const int again = connect_to(srv.port);  // takes the slot the client leaves
      ASSERT_GE(again, 0);
      const std::string more = mcp_headers(100000, auth) + "{";
      (void)::send(again, more.data(), more.size(), MSG_NOSIGNAL);
      // Kept with the others so that the loop after the rounds closes it too.
      slow.push_back(again);
      ::close(fresh);
      // Gives the server time to notice the closed client and take in the new slow sender, so the
      // next round starts with the slots full again.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : slow) ::close(fd);
  }
}

TEST(McpHttp, ABodyThatTricklesIsEndedAtItsDeadline) {
  // Only the body limit is shortened, to 400 ms. The connection keeps its usual lifetime, so that
  // is not what this test exercises.
  Served srv(kConnectionLifetime, std::chrono::milliseconds(400));
  const int fd = connect_to(srv.port);
  ASSERT_GE(fd, 0);
  // At one byte per 50 ms, 1000 bytes would take about 50 s, and roughly eight have gone out when
  // the 400 ms are over.
  const std::string start = mcp_headers(1000, "Authorization: Bearer tok\r\n");
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  // A byte every 50 ms: each read is quick, the body never whole.
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  // The 5 s bound keeps the test from hanging if the server never closes.
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
    // Once the server has closed, a later send fails, which counts as the end just as a failed or
    // empty read does.
    if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms wait does two jobs: it paces the bytes and watches for the close.
    if (::poll(&p, 1, 50) > 0) {
      char c;
      // A byte received here may belong to an error answer sent before the close, so it is dropped
      // and the loop goes on until the stream ends.
      if (::recv(fd, &c, 1, 0) <= 0) {
        closed = true;
        break;
      }
    }
  }
  EXPECT_TRUE(closed);
  // Leaves generous room above 400 ms for a slow machine, yet stays well under the loop's own 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  ::close(fd);
}
