// "Show in folder" against a private session bus (its own configuration file)
// with a small FileManager1 peer on it, and dbus-monitor recording the call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "support/file_manager_peer.h"
#include "project_test_util.h"
#include "projects/paths.h"

namespace halm::projects {
namespace {

using namespace testing;
using bus_peer::eventually;

TEST(ShowInFolder, OpensTheCanonicalFolderThroughFileManager1) {
  TempDir t;
  bus_peer::PrivateBus bus(t.path());
  ASSERT_GT(bus.pid, 0);
  ASSERT_FALSE(bus.address.empty());
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> saved_address = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  bus_peer::BusMonitor monitor(bus.address, t.path() / "monitor.txt");
  ASSERT_TRUE(monitor.listening());

  bus_peer::FakeFileManager fm;
  fm.start(bus.address);

  // Named through a link and a trailing "/.": the canonical folder is shown.
  fs::path folder = create_sample(t.path(), "my project");
  ASSERT_EQ(::symlink(folder.c_str(), (t.path() / "alias").c_str()), 0);
  const std::string want = "ShowFolders file://" + t.path().string() + "/my%20project";
  EXPECT_TRUE(show_in_folder((t.path() / "alias/.").string()));
  EXPECT_EQ(fm.seen(), (std::vector<std::string>{want}));
  EXPECT_TRUE(eventually([&] {
    std::string seen = monitor.text();
    return seen.find("member=ShowFolders") != std::string::npos &&
           seen.find("file://" + t.path().string() + "/my%20project") != std::string::npos;
  })) << monitor.text();

  // Refused folders never reach the file manager.
  fs::create_directories(t.path() / "plain");
  struct Case {
    std::string folder;
    std::string error;
  };
  const Case refused[] = {
      {(t.path() / "plain").string(), "not a Halm project: " + (t.path() / "plain").string()},
      {"relative/x", "project folder must be an absolute path: relative/x"},
      {"  ", "project folder path is empty"},
  };
  for (const auto& c : refused) {
    auto r = show_in_folder(c.folder);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(fm.seen().size(), 1u);

  fm.finish();
  if (saved_address) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace halm::projects

namespace halm::projects {
namespace {

using namespace testing;

// Puts the named variables back as they were when the test ends.
struct EnvRestore {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit EnvRestore(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvRestore() {
    for (const auto& [n, v] : saved) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
};

// Without a file manager on the bus the folder goes to the default handler of
// folders; here a desktop entry of the test's own that records its argument.
TEST(ShowInFolder, FallsBackToTheDefaultFolderHandler) {
  TempDir t;
  EnvRestore keep({"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "DBUS_SESSION_BUS_ADDRESS"});
  fs::path rec = t.path() / "record.sh";
  write_file(rec, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (t.path() / "handled.txt").string() + "\"\n");
  fs::permissions(rec, fs::perms::owner_all);
  write_file(t.path() / "data/applications/halm-test-folder-handler.desktop",
       "[Desktop Entry]\nType=Application\nName=Folder handler\nExec=" + rec.string() +
           " %u\nMimeType=inode/directory;\n");
  write_file(t.path() / "config/mimeapps.list", "[Default Applications]\ninode/directory=halm-test-folder-handler.desktop\n");
  ::setenv("XDG_DATA_HOME", (t.path() / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (t.path() / "nodata").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t.path() / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (t.path() / "noconfig").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (t.path() / "no-bus").string()).c_str(), 1);

  fs::path folder = create_sample(t.path(), "proj");
  auto r = show_in_folder(folder.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(t.path() / "handled.txt"); }));
  EXPECT_EQ(read_file(t.path() / "handled.txt"), folder.string());
}

}  // namespace
}  // namespace halm::projects
