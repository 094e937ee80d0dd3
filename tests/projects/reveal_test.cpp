// "Show in folder" against a private session bus (its own configuration file)
// with a small FileManager1 peer on it, and dbus-monitor recording the call.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "project_test_util.h"
#include "projects/paths.h"

extern char** environ;

namespace halm::projects {
namespace {

using namespace testing;

pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

const char kIntrospection[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// A file manager on the bus that records each call as "<method> <uri>".
struct FakeFileManager {
  std::mutex mu;
  std::vector<std::string> calls;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread th;

  void start(const std::string& address) {
    std::promise<void> owned;
    auto ready = owned.get_future();
    th = std::thread([this, address, &owned] {
      ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      loop = g_main_loop_new(ctx, FALSE);
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer self) {
            auto* fm = static_cast<FakeFileManager*>(self);
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &it, &startup);
            const gchar* u = nullptr;
            while (g_variant_iter_next(it, "&s", &u)) {
              std::lock_guard lk(fm->mu);
              fm->calls.push_back(std::string(method) + " " + u);
            }
            g_variant_iter_free(it);
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_bus_own_name_on_connection(
          conn, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer p) { static_cast<std::promise<void>*>(p)->set_value(); },
          nullptr, &owned, nullptr);
      g_main_loop_run(loop);
      g_dbus_node_info_unref(info);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      g_main_context_pop_thread_default(ctx);
    });
    ready.wait();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  void finish() {
    g_main_context_invoke(
        ctx,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    th.join();
  }
};

// A session bus of the test's own, configured from a file in the temp folder.
struct PrivateBus {
  pid_t pid = -1;
  std::string address;
  explicit PrivateBus(const fs::path& dir) {
    fs::path conf = dir / "session.conf";
    spit(conf,
         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" + dir.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n");
    int addr_pipe[2];
    if (::pipe(addr_pipe) != 0) return;
    pid = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, addr_pipe[1]);
    ::close(addr_pipe[1]);
    char ch;
    while (pid > 0 && ::read(addr_pipe[0], &ch, 1) == 1 && ch != '\n') address += ch;
    ::close(addr_pipe[0]);
  }
  ~PrivateBus() { stop(pid); }
};

TEST(ShowInFolder, OpensTheCanonicalFolderThroughFileManager1) {
  TempDir t;
  PrivateBus bus(t.path);
  ASSERT_GT(bus.pid, 0);
  ASSERT_FALSE(bus.address.empty());
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> saved_address = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

  fs::path log = t.path / "monitor.txt";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t monitor = spawn({"dbus-monitor", "--address", bus.address, "type='method_call'"}, log_fd);
  ::close(log_fd);
  ASSERT_GT(monitor, 0);
  ASSERT_TRUE(eventually([&] { return slurp(log).find("NameAcquired") != std::string::npos; }));

  FakeFileManager fm;
  fm.start(bus.address);

  // Named through a link and a trailing "/.": the canonical folder is shown.
  fs::path folder = create_sample(t.path, "my project");
  ASSERT_EQ(::symlink(folder.c_str(), (t.path / "alias").c_str()), 0);
  const std::string want = "ShowFolders file://" + t.path.string() + "/my%20project";
  EXPECT_TRUE(show_in_folder((t.path / "alias/.").string()));
  EXPECT_EQ(fm.seen(), (std::vector<std::string>{want}));
  EXPECT_TRUE(eventually([&] {
    std::string seen = slurp(log);
    return seen.find("member=ShowFolders") != std::string::npos &&
           seen.find("file://" + t.path.string() + "/my%20project") != std::string::npos;
  })) << slurp(log);

  // Refused folders never reach the file manager.
  fs::create_directories(t.path / "plain");
  struct Case {
    std::string folder;
    std::string error;
  };
  const Case refused[] = {
      {(t.path / "plain").string(), "not a Halm project: " + (t.path / "plain").string()},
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
  stop(monitor);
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
  fs::path rec = t.path / "record.sh";
  spit(rec, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (t.path / "handled.txt").string() + "\"\n");
  fs::permissions(rec, fs::perms::owner_all);
  spit(t.path / "data/applications/halm-test-folder-handler.desktop",
       "[Desktop Entry]\nType=Application\nName=Folder handler\nExec=" + rec.string() +
           " %u\nMimeType=inode/directory;\n");
  spit(t.path / "config/mimeapps.list", "[Default Applications]\ninode/directory=halm-test-folder-handler.desktop\n");
  ::setenv("XDG_DATA_HOME", (t.path / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (t.path / "nodata").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t.path / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (t.path / "noconfig").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (t.path / "no-bus").string()).c_str(), 1);

  fs::path folder = create_sample(t.path, "proj");
  auto r = show_in_folder(folder.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(t.path / "handled.txt"); }));
  EXPECT_EQ(slurp(t.path / "handled.txt"), folder.string());
}

}  // namespace
}  // namespace halm::projects
