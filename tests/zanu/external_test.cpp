// open_external against a recording default handler registered in a private
// XDG data folder: what is handed over, and what never is.
#include "zanu/external.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "zanu_env.h"

namespace halm::zanu {
namespace {

using halm::testing::call_command;
using halm::testing::read_bytes;
using test::js;

class External : public test::ZanuEnv {
 protected:
  void SetUp() override {
    ZanuEnv::SetUp();
    const auto data = dir() / "xdg-data";
    const auto apps = data / "applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(dir() / "xdg-config");
    std::filesystem::create_directories(dir() / "xdg-system");
    const auto recorder = dir() / "recorder.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << launched().string() << "'\n";
    ::chmod(recorder.c_str(), 0755);
    std::ofstream(apps / "halm-recorder.desktop") << "[Desktop Entry]\nType=Application\nName=Recorder\nExec="
                                                  << recorder.string()
                                                  << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                                                     "x-scheme-handler/mailto;x-scheme-handler/tel;x-scheme-handler/file;"
                                                     "x-scheme-handler/smb;x-scheme-handler/javascript;\n";
    std::ofstream(apps / "mimeapps.list") << "[Default Applications]\n"
                                             "x-scheme-handler/http=halm-recorder.desktop\n"
                                             "x-scheme-handler/https=halm-recorder.desktop\n"
                                             "x-scheme-handler/mailto=halm-recorder.desktop\n"
                                             "x-scheme-handler/tel=halm-recorder.desktop\n"
                                             "x-scheme-handler/file=halm-recorder.desktop\n"
                                             "x-scheme-handler/smb=halm-recorder.desktop\n"
                                             "x-scheme-handler/javascript=halm-recorder.desktop\n"
                                             "text/plain=halm-recorder.desktop\n"
                                             "inode/directory=halm-recorder.desktop\n";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir() / "xdg-config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir() / "xdg-system").c_str(), 1);
  }
  std::filesystem::path launched() const { return dir() / "launched.log"; }
  std::string wait_for_lines(std::size_t n) const {
    for (int i = 0; i < 200; ++i) {
      std::string got = read_bytes(launched());
      if (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) >= n) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read_bytes(launched());
  }
};

TEST_F(External, OnlyWebMailAndTelLinksAreHandedOver) {
  const std::string allowed = "only http, https, mailto and tel links are opened";
  struct Refusal {
    const char* url;
    const char* text;
  } refusals[] = {
      {"", "openExternal: url is empty"},
      {"javascript:", "javascript: URLs are not allowed"},
      {"javascript:alert(1)", "javascript: URLs are not allowed"},
      {"JavaScript:alert(1)", "openExternal: only http, https, mailto and tel links are opened"},
      {"file:///etc/passwd", "openExternal: only http, https, mailto and tel links are opened"},
      {"smb://server/share", "openExternal: only http, https, mailto and tel links are opened"},
      {"data:text/html,<b>x</b>", "openExternal: only http, https, mailto and tel links are opened"},
      {"javascrip", "openExternal: only http, https, mailto and tel links are opened"},
      {"   ", "openExternal: only http, https, mailto and tel links are opened"},
  };
  for (const auto& r : refusals) EXPECT_EQ(call_command("open_external", R"({"url":)" + js(r.url) + "}").text, r.text) << r.url;
  for (const char* url : {"http://example.test/a\"b", "HTTPS://example.test/x?q=1", "mailto:someone@example.test", "tel:+44-20-7946-0000"}) {
    auto a = call_command("open_external", R"({"url":)" + js(url) + "}");
    EXPECT_EQ(a.text, js(url)) << "answers the link as the page sent it";
  }
  // Each launch is a process of its own, so the handler may record them in any order.
  std::vector<std::string> got;
  std::istringstream lines(wait_for_lines(4));
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"HTTPS://example.test/x?q=1", "http://example.test/a%22b",
                                           "mailto:someone@example.test", "tel:+44-20-7946-0000"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string all = read_bytes(launched());
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4) << allowed;
}

}  // namespace
}  // namespace halm::zanu
