// Reveal through org.freedesktop.FileManager1 on a private session bus, with a
// file-manager peer on it and dbus-monitor recording the traffic.
#include <gtest/gtest.h>

#include "support/file_manager_peer.h"
#include "files/local_fs.h"
#include "files/private_home.h"
#include "files/support.h"

namespace halm::files {
namespace {

using bus_peer::eventually;
using testing::TempDir;
using testing::uri;

TEST(Reveal, ShowItemsReachesTheFileManager) {
  TempDir t;
  bus_peer::PrivateBus bus(t.path());
  ASSERT_GT(bus.pid, 0);
  ASSERT_FALSE(bus.address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  bus_peer::BusMonitor monitor(bus.address, t / "monitor.txt");
  ASSERT_TRUE(monitor.listening());

  bus_peer::FakeFileManager fm;
  fm.start(bus.address);

  fs::path granted = t / "with blank";
  fs::create_directories(granted);
  fs::path target = granted / "not yet saved.txt";  // a missing target is still revealed
  FsEnv env;
  ASSERT_TRUE(local_fs_show_in_folder(uri(target), {granted.string()}, env));
  const std::string want_uri = "file://" + (t.path() / "with%20blank/not%20yet%20saved.txt").string();
  EXPECT_EQ(fm.seen(), (std::vector<std::string>{"ShowItems " + want_uri}));
  EXPECT_TRUE(eventually([&] {
    std::string seen = monitor.text();
    return seen.find("member=ShowItems") != std::string::npos && seen.find(want_uri) != std::string::npos;
  })) << monitor.text();

  auto refused = local_fs_show_in_folder(uri(t / "elsewhere.txt"), {granted.string()}, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not in any granted scope"), std::string::npos);
  EXPECT_EQ(fm.seen().size(), 1u);

  fm.finish();
}

}  // namespace
}  // namespace halm::files
