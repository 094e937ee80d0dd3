// Stand-ins for the desktop's web browser in the app's own data folder: curl,
// which follows a whole sign-in (the provider's redirects, its cookies, the
// loopback callback) without a window, or a recorder that only writes down the
// links it is handed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/webdriver.h"

namespace halm::testing {

// curl's errors go to `scratch`/browser.err, its cookies to `scratch`/jar.
inline void install_browser_stand_in(const AppUnderTest& app, const std::filesystem::path& scratch) {
  const auto apps = app.home().root() / "data" / "applications";
  std::filesystem::create_directories(apps);
  const auto script = scratch / "browser.sh";
  write_file(script, "#!/bin/sh\ncurl -sSL -c '" + (scratch / "jar").string() + "' -b '" + (scratch / "jar").string() +
                         "' \"$1\" > /dev/null 2>>'" + (scratch / "browser.err").string() + "' &\n");
  ::chmod(script.c_str(), 0755);
  write_file(apps / "halm-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(apps / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=halm-test-browser.desktop\n"
             "x-scheme-handler/https=halm-test-browser.desktop\n");
}

// The default handler of web and mail links writes each link it is handed as a
// line of the file answered, in the profile's own configuration.
inline std::filesystem::path install_recording_handler(const AppUnderTest& app) {
  const auto root = app.home().root();
  const auto log = root / "handed.txt";
  const auto script = root / "record-link.sh";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  write_file(root / "data" / "applications" / "halm-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
  write_file(root / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=halm-test-browser.desktop\n"
             "x-scheme-handler/https=halm-test-browser.desktop\nx-scheme-handler/mailto=halm-test-browser.desktop\n");
  return log;
}

}  // namespace halm::testing
