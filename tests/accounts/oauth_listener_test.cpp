// The OAuth redirect listener against real loopback clients: connections
// that trickle their request cannot keep the redirect out, and programs of
// another account cannot answer for the browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "accounts/oauth_loopback.h"
#include "support/unprivileged.h"

using namespace halm::accounts::oauth_loopback;

namespace {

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

// The listener may already have closed the connection, and MSG_NOSIGNAL turns that into an ignored
// error where SIGPIPE would end the test program.
void send_all(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// What the server sent before closing (or within `ms`).
std::string answer_of(int fd, int ms = 5000) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait for data, not to the whole answer, so it starts again after
    // every piece received.
    if (::poll(&p, 1, ms) <= 0) return got;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string redirect(const std::string& code, const std::string& state) {
  return "GET /callback?code=" + code + "&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace

TEST(OAuthListener, TricklingConnectionsCannotKeepTheRedirectOut) {
  ListenerRegistry reg;
  // The deadline covers a whole request. The clients below send a byte about every 100 ms, so a
  // limit on the gap between reads would never catch them, while 300 ms in total does.
  reg.set_request_deadline(std::chrono::milliseconds(300));
  // Port 0 lets the system choose a free port, and the real number comes back for the clients to
  // use.
  const auto port = reg.bind(0);
  ASSERT_TRUE(port.has_value()) << port.error();
  // await_code blocks until a redirect is accepted or its time is up, so it runs on its own thread
  // while this one plays the clients.
  auto waited = std::async(std::launch::async, [&] { return reg.await_code(*port, 5, std::string("s1")); });

  // Every slot taken by a client that sends a header byte now and then,
  // each well inside any per-read limit, until the wait is over.
  std::atomic<bool> done{false};
  std::vector<int> slow;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    const int fd = connect_to(*port);
    ASSERT_GE(fd, 0);
    // One complete header line but no blank line, so the request stays unfinished.
    send_all(fd, "GET /nothing HTTP/1.1\r\n");
    slow.push_back(fd);
  }
  std::thread trickler([&] {
    // At most 80 x 100 ms = 8 s of trickling, in case `done` is not set earlier.
    for (int round = 0; round < 80 && !done; ++round) {
      for (int fd : slow) send_all(fd, "X");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const int browser = connect_to(*port);
  ASSERT_GE(browser, 0);
  send_all(browser, redirect("c1", "s1"));
  const auto r = waited.get();
  done = true;
  // Joined before the next ASSERT, which leaves the test on failure: destroying a thread that is
  // still joinable ends the whole program.
  trickler.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, std::optional<std::string>("c1"));
  // rfind with position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(answer_of(browser).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(browser);
  for (int fd : slow) ::close(fd);
}

TEST(OAuthListener, SilentConnectionsAtTheLimitDoNotKeepTheRedirectOut) {
  // The real time a connection has for its request: far longer than the
  // browser may be kept waiting.
  ListenerRegistry reg;
  const auto port = reg.bind(0);
  ASSERT_TRUE(port.has_value()) << port.error();
  std::vector<int> silent;
  // These connect before await_code runs. The bound port already listens, so the system completes
  // the connections, and the silent clients are ahead of the browser in the queue.
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    const int fd = connect_to(*port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  auto waited = std::async(std::launch::async, [&] { return reg.await_code(*port, 8, std::string("s3")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto start = std::chrono::steady_clock::now();
  const int browser = connect_to(*port);
  ASSERT_GE(browser, 0);
  send_all(browser, redirect("c3", "s3"));
  const std::string answer = answer_of(browser);
  const auto served_after = std::chrono::steady_clock::now() - start;
  const auto r = waited.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, std::optional<std::string>("c3"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The bound is the point of the test: the browser has to be served without waiting for the
  // silent connections to run out of time.
  EXPECT_LT(served_after, std::chrono::seconds(2));
  ::close(browser);
  for (int fd : silent) ::close(fd);
}

TEST(OAuthListener, WhichRedirectsEndTheWait) {
  // `ends` tells whether the request finishes the wait. `error` is what await_code must then
  // report, and nullopt means that code "c4" is expected.
  struct Case {
    const char* request;
    bool ends;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      // Consent refused: providers often leave the state out of an error.
      {"GET /callback?error=access_denied&error_description=User+denied HTTP/1.1\r\n\r\n", true, "access_denied"},
      {"GET /callback?error=access_denied&state=s4 HTTP/1.1\r\n\r\n", true, "access_denied"},
      {"GET /callback HTTP/1.1\r\n\r\n", true, "missing_query"},
      // An error that names another sign-in's state is that sign-in's.
      {"GET /callback?error=access_denied&state=other HTTP/1.1\r\n\r\n", false, std::nullopt},
      // A code is taken only with this sign-in's state.
      {"GET /callback?code=stolen HTTP/1.1\r\n\r\n", false, std::nullopt},
      {"GET /callback?code=stolen&state=other HTTP/1.1\r\n\r\n", false, std::nullopt},
      {"GET /callback?code=stolen&state= HTTP/1.1\r\n\r\n", false, std::nullopt},
      {"GET /callback?code=c4&state=s4 HTTP/1.1\r\n\r\n", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ListenerRegistry reg;
    const auto port = reg.bind(0);
    ASSERT_TRUE(port.has_value()) << port.error();
    auto waited = std::async(std::launch::async, [&] { return reg.await_code(*port, 5, std::string("s4")); });
    const int fd = connect_to(*port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    const std::string answer = answer_of(fd);
    ::close(fd);
    // A request that does not belong to this sign-in gets a 404 and the wait goes on. The proper
    // redirect sent next proves that and lets await_code return before its time limit.
    if (!c.ends) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
      const int browser = connect_to(*port);
      ASSERT_GE(browser, 0);
      send_all(browser, redirect("c4", "s4"));
      (void)answer_of(browser);
      ::close(browser);
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
      // The browser sees the failure page exactly when the result carries an error; a code gets
      // the other page, also with status 200.
      const bool failure_page = answer.find(kFailurePage) != std::string::npos;
      EXPECT_EQ(failure_page, c.error.has_value());
    }
    const auto r = waited.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->error, c.error);
    if (!c.error) {
      EXPECT_EQ(r->code, std::optional<std::string>("c4"));
    }
  }
}

TEST(OAuthListener, AnotherAccountsProgramCannotAnswer) {
  // Only root can switch to another account, so the test is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  ListenerRegistry reg;
  const auto port = reg.bind(0);
  ASSERT_TRUE(port.has_value()) << port.error();
  auto waited = std::async(std::launch::async, [&] { return reg.await_code(*port, 10, std::string("s2")); });

  // A program of the account "nobody" sends a well-formed redirect first.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not run the test program's exit handlers or flush
  // its copied output buffers. Code 3 means the account change failed, 4 no connection, 1 that an
  // answer came, and 0 that none did.
  if (child == 0) {
    if (!halm::testing::drop_root()) ::_exit(3);
    const int fd = connect_to(*port);
    if (fd < 0) ::_exit(4);
    // The state is the right one, so the request itself gives no reason to refuse it; the sender's
    // account is what has to turn it away.
    send_all(fd, redirect("foreign", "s2"));
    ::_exit(answer_of(fd, 3000).empty() ? 0 : 1);  // 0: closed on without an answer
  }
  int status = 0;
  // Waiting for the child here makes sure that its redirect was dealt with before the browser
  // connects.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other account's redirect was answered";

  const int browser = connect_to(*port);
  ASSERT_GE(browser, 0);
  send_all(browser, redirect("mine", "s2"));
  const auto r = waited.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The code "mine" shows that the foreign redirect neither ended the wait nor left its code
  // behind.
  EXPECT_EQ(r->code, std::optional<std::string>("mine"));
  ::close(browser);
}
