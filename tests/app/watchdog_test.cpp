#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/startup.h"
#include "app_test_util.h"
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
    bool ready, pending;
    std::optional<double> step;
    double elapsed;
    std::uint64_t bound;
    Tick expect;
  } cases[] = {
      {true, false, {}, 999, 60, Tick::Stop},  // ready with every step done stops, even past the bound
      {false, false, {}, 1.0, 60, Tick::Continue},
      {false, false, {}, 59.9, 60, Tick::Continue},
      {false, false, {}, 60.0, 60, Tick::Expire},  // the bound itself expires
      {false, false, {}, 61, 60, Tick::Expire},
      // A running step has the bound from its own start: a slow one is progress...
      {false, true, 30, 500, 60, Tick::Continue},
      {true, true, 59.9, 500, 60, Tick::Continue},
      // ...a hung one is not, whether or not the page has loaded meanwhile.
      {false, true, 60, 61, 60, Tick::Expire},
      {true, true, 75, 80, 60, Tick::Expire},
      // The page is up but the stores are still to open: keep watching them.
      {true, true, {}, 500, 60, Tick::Continue},
      // Between two steps the window's bound counts from the start, not from the last step.
      {false, true, {}, 61, 60, Tick::Expire},
      {false, false, {}, 0.5, 1, Tick::Continue},
  };
  for (const auto& c : cases) {
    watchdog::TickState s;
    s.ready = c.ready;
    s.steps_pending = c.pending;
    s.step_s = c.step;
    s.elapsed_s = c.elapsed;
    EXPECT_EQ(watchdog::watchdog_tick(s, c.bound), c.expect)
        << c.ready << c.pending << " step=" << c.step.value_or(-1) << " elapsed=" << c.elapsed << " bound=" << c.bound;
  }
}

// A set-up step that hangs (a store that never opens) ends the start-up at
// the bound from its own start, with the diagnosis line and exit code 1,
// rather than holding the lock for ever.
TEST(WatchdogDeathTest, HungSetUpStepEndsTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        halm::testing::PinnedLog log;
        ::setenv("HALM_STARTUP_WATCHDOG_SECS", "1", 1);
        watchdog::arm_startup_watchdog();
        startup::add_step("hung", 1, []() -> std::expected<void, std::string> {
          std::this_thread::sleep_for(std::chrono::seconds(20));
          return {};
        });
        // The page has loaded meanwhile: that alone does not stop the watch.
        watchdog::set_setup_steps_pending(true);
        watchdog::set_startup_ready("page-load");
        (void)startup::run_steps();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "main window not ready after [0-9]+\\.[0-9]s \\(limit 1s, HALM_STARTUP_WATCHDOG_SECS to override\\): "
      "found=false visible=err\\(no app handle");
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
