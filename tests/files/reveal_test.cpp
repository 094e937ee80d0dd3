// Reveal through org.freedesktop.FileManager1 on a private session bus, with a
// file-manager peer on it and dbus-monitor recording the traffic; opening a
// file in its application through a recording handler of its type.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/file_manager_peer.h"
#include "files/local_fs.h"
#include "files/private_home.h"
#include "files/support.h"

namespace halm::files {
namespace {

using bus_peer::eventually;
using testing::TempDir;
using testing::read_file;
using testing::uri;
using testing::write_file;

// The address has to be in the environment before the reveal runs, because local_fs_show_in_folder
// gets no bus as an argument. The peer and the monitor are handed the address directly.
TEST(Reveal, ShowItemsReachesTheFileManager) {
  TempDir t;
  bus_peer::PrivateBus bus(t.path());
  ASSERT_GT(bus.pid, 0);
  ASSERT_FALSE(bus.address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  // The monitor must be listening before the call is made, or the ShowItems message could pass by
  // unrecorded.
  bus_peer::BusMonitor monitor(bus.address, t / "monitor.txt");
  ASSERT_TRUE(monitor.listening());

  bus_peer::FakeFileManager fm;
  fm.start(bus.address);

  fs::path granted = t / "with blank";
  fs::create_directories(granted);
  fs::path target = granted / "not yet saved.txt";  // a missing target is still revealed
  FsEnv env;
  ASSERT_TRUE(local_fs_show_in_folder(uri(target), {granted.string()}, env));
  // The URI on the bus is percent-encoded, each blank as %20, so "with blank" arrives as
  // "with%20blank".
  const std::string want_uri = "file://" + (t.path() / "with%20blank/not%20yet%20saved.txt").string();
  // The peer is checked once, without waiting: the call must have reached it by the time the
  // reveal returns. The monitor writes its file on its own schedule, so that one is polled.
  EXPECT_EQ(fm.seen(), (std::vector<std::string>{"ShowItems " + want_uri}));
  EXPECT_TRUE(eventually([&] {
    std::string seen = monitor.text();
    return seen.find("member=ShowItems") != std::string::npos && seen.find(want_uri) != std::string::npos;
  })) << monitor.text();

  // The count staying at one shows that the scope check comes before any message to the file
  // manager.
  auto refused = local_fs_show_in_folder(uri(t / "elsewhere.txt"), {granted.string()}, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not in any granted scope"), std::string::npos);
  EXPECT_EQ(fm.seen().size(), 1u);

  fm.finish();
}

// The desktop's application for a file's type is whatever mimeapps.list names
// in the user's configuration: here a recorder that writes down what it is handed.
TEST(OpenFile, HandsTheFileToItsApplicationAndNothingOutsideTheGrant) {
  TempDir t;
  const fs::path data = t / "data";
  const fs::path config = t / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const fs::path log = t / "handed.txt";
  const fs::path script = t / "record.sh";
  // The recorder appends one line for each launch, so the log shows both what was handed over and
  // how often.
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  write_file(data / "applications" / "halm-test-viewer.desktop",
             "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + script.string() + " %f\nMimeType=text/plain;\n");
  write_file(config / "mimeapps.list", "[Default Applications]\ntext/plain=halm-test-viewer.desktop\n");

  fs::path granted = t / "with blank";
  fs::create_directories(granted);
  // The quote, the blank and the $(...) would each change the name if it went through a shell
  // unquoted. The log must show it byte for byte.
  const fs::path target = granted / "it's $(here).txt";
  write_file(target, "hello\n");
  FsEnv env;
  auto opened = local_fs_open_file(uri(granted / "it's $(here).txt"), {granted.string()}, env);
  ASSERT_TRUE(opened) << opened.error();
  // The launch does not wait for the application, so the log is polled until the whole line with
  // its newline is there.
  EXPECT_TRUE(eventually([&] { return fs::exists(log) && read_file(log) == target.string() + "\n"; }))
      << (fs::exists(log) ? read_file(log) : "nothing handed");

  // This file exists, so the refusal can only come from the scope check.
  write_file(t / "elsewhere.txt", "no\n");
  auto refused = local_fs_open_file(uri(t / "elsewhere.txt"), {granted.string()}, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not in any granted scope"), std::string::npos);
  // Inside the grant a missing file is an error here, whereas a reveal accepts one.
  auto missing = local_fs_open_file(uri(granted / "gone.txt"), {granted.string()}, env);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos);
  // A launch made by mistake would write its line late. The pause gives it time to show up, and
  // the log must still hold the single line from the first call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_file(log), target.string() + "\n");
}

}  // namespace
}  // namespace halm::files
