#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/watchdog.h"
#include "support/program.h"

using namespace halm;
using watchdog::Tick;

TEST(Watchdog, BoundFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t bound;
  } cases[] = {
      {" 90 ", 90}, {"+90", 90}, {"-5", 60}, {"0", 60},  {"86401", 60}, {"86400", 86400}, {"1e3", 60},
      {"", 60},     {"   ", 60}, {"+", 60},  {{}, 60},   {"1", 1},       {"99999999999999999999999", 60},
  };
  for (const auto& c : cases) EXPECT_EQ(watchdog::parse_bound(c.text), c.bound) << (c.text ? *c.text : "<unset>");
}

TEST(Watchdog, Tick) {
  struct Case {
    bool ready, busy;
    double idle;
    std::uint64_t bound;
    Tick expect;
  } cases[] = {
      {true, false, 999, 60, Tick::Stop},      // ready always stops, even past the bound
      {false, false, 1.0, 60, Tick::Continue},
      {false, false, 59.9, 60, Tick::Continue},
      {false, false, 60.0, 60, Tick::Expire},  // the bound itself expires
      {false, false, 61, 60, Tick::Expire},
      {false, true, 500, 60, Tick::Continue},  // a running migration is progress
      {true, true, 500, 60, Tick::Stop},
      {false, false, 0.5, 1, Tick::Continue},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watchdog::watchdog_tick(c.ready, c.busy, c.idle, c.bound), c.expect)
        << c.ready << c.busy << " idle=" << c.idle << " bound=" << c.bound;
}

TEST(Watchdog, OneDecimalAndDiagnosisLine) {
  EXPECT_EQ(watchdog::one_decimal(2.34), "2.3");
  EXPECT_EQ(watchdog::one_decimal(0.04), "0.0");
  EXPECT_EQ(watchdog::one_decimal(61.96), "62.0");
  EXPECT_EQ(watchdog::diagnosis_line(5.04, 5, "false", "n/a", "n/a"),
            "[halm:startup] main window not ready after 5.0s (limit 5s, HALM_STARTUP_WATCHDOG_SECS to override): "
            "found=false visible=n/a native-handle=n/a \u2014 this process holds the single-instance lock and would "
            "swallow every later launch (#2441); exiting so the next launch wins");
  // Without a window host (set-up never ran) the diagnosis says so.
  EXPECT_NE(watchdog::diagnose_main_window(1, 1).find("found=false visible=err(no app handle \u2014 setup() was never "
                                                      "reached) native-handle=n/a"),
            std::string::npos);
}

TEST(Watchdog, ProbeAckKeepsTheLargestNonce) {
  EXPECT_EQ(watchdog::probe_ack_nonce(), 0);
  watchdog::probe_ack(-1);
  EXPECT_EQ(watchdog::probe_ack_nonce(), 0);
  watchdog::probe_ack(5);
  watchdog::probe_ack(3);
  EXPECT_EQ(watchdog::probe_ack_nonce(), 5);
}

// The real program, whose main window never finishes loading, ends itself.
TEST(Watchdog, MainWindowThatNeverLoadsEndsTheProcess) {
  halm::testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  // A server that accepts and never answers keeps the load in progress.
  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  halm::testing::TempHome home;
  auto env = home.env();
  env["DISPLAY"] = x.display();
  env["HALM_TEST_MODE"] = "1";
  env["HALM_STARTUP_WATCHDOG_SECS"] = "3";
  env["HALM_TEST_MAIN_URL"] = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto r = halm::testing::run({halm::testing::halm_binary().string()}, env);
  ::close(srv);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("[halm:startup] main window not ready after "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(limit 3s, HALM_STARTUP_WATCHDOG_SECS to override): found=true visible=true native-handle=XID(0x"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("main window ready via"), std::string::npos) << r.err;
}
