// The shell's handler of a page's print request, in the real program under
// Xvfb. A web view that WebDriver drives never raises a print request, so the
// program starts here on its own: its main window shows a loopback page whose
// sandboxed frame asks to print, as the print tool's frame does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback_http_server.h"
#include "support/program.h"
#include "support/xvfb.h"

namespace {

using namespace halm::testing;

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(PrintRequest, AFramesPrintReachesTheShellAndIsRecordedNotShownInTestMode) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  LoopbackHttpServer page(
      R"({"default":{"status":200,"headers":{"Content-Type":"text/html; charset=utf-8"},)"
      R"("body":"<!doctype html><title>Print</title><iframe sandbox=\"allow-same-origin allow-modals\" srcdoc=\"<p>Weekly</p>\" onload=\"this.contentWindow.print()\"></iframe>"}})",
      LoopbackHttpServer::Scheme::Http);
  TempHome home;
  auto env = home.env();
  env["DISPLAY"] = x.display();
  env["HALM_TEST_MODE"] = "1";
  env["HALM_TEST_MAIN_URL"] = page.url("/");
  Child app({halm_binary().string()}, env);
  const auto log_file = home.root() / "state" / "app.halm.editor" / "logs" / "halm.log";
  const std::string line = "[halm:print] print requested label=main (test mode: no dialog shown)";
  std::string log;
  for (int i = 0; i < 300 && (log = read_file(log_file)).find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A moment more: a second request (or a dialog's line) would show by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  log = read_file(log_file);
  app.terminate();
  app.wait(std::chrono::seconds(20));
  EXPECT_EQ(count_of(log, line), 1u) << log;
  EXPECT_EQ(log.find("[halm:print] print dialog"), std::string::npos) << log;
}

}  // namespace
