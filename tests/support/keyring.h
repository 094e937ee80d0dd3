// A private session bus with an unlocked gnome-keyring on it, what an
// independent reader (secret-tool) finds there, and a search of a folder's
// files for a secret (UTF-8 or the web view's UTF-16).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/program.h"

namespace halm::testing {

// A session bus of our own with an unlocked gnome-keyring on it; both end
// with this object (their process groups are killed).
class PrivateKeyring {
 public:
  PrivateKeyring() : dir_("halm-keyring") {
    const auto conf = dir_.path() / "bus.conf";
    write_file(conf,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" + (dir_.path() / "bus").string() + "</listen>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    std::map<std::string, std::string> env = {{"HOME", dir_.path().string()},
                                              {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                              {"DBUS_SESSION_BUS_ADDRESS", address_}};
    bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--config-file=" + conf.string(), "--nofork"}, env);
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_.path() / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "printf keyring-password | exec gnome-keyring-daemon --unlock --components=secrets --foreground"},
        env);
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string& address() const { return address_; }
  const std::filesystem::path& home() const { return dir_.path(); }
  bool ready() const {
    int st = 0;
    const std::string out = run_capture("DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) +
                                            " gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
                                            " --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>&1",
                                        &st);
    return st == 0 && out.find("true") != std::string::npos;
  }
  // What secret-tool, an independent reader, finds under the account.
  std::string lookup(const std::string& account) const {
    return run_capture("DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) + " HOME=" + shell_quote(dir_.path().string()) +
                       " secret-tool search --all account " + shell_quote(account) + " 2>&1");
  }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Child> bus_, keyring_;
};

// Files under `root` holding `needle` as UTF-8 or UTF-16 (the web view keeps local storage in UTF-16).
inline std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::string wide;
  for (char c : needle) {
    wide += c;
    wide += '\0';
  }
  std::vector<std::string> hits;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    const std::string body = read_file(e.path());
    if (body.find(needle) != std::string::npos || body.find(wide) != std::string::npos) hits.push_back(e.path().string());
  }
  return hits;
}


}  // namespace halm::testing
