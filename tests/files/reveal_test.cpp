// Reveal through org.freedesktop.FileManager1 on a private session bus, with a
// file-manager peer on it and dbus-monitor recording the traffic.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "files/local_fs.h"
#include "files/private_home.h"
#include "files/support.h"

extern char** environ;

namespace halm::files {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::uri;
using testing::write_file;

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

// Waits (bounded) until `pred` holds.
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
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// A file manager on the bus that records what it was asked to show.
struct FakeFileManager {
  std::mutex mu;
  std::vector<std::string> shown;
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
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* inv, gpointer self) {
            auto* fm = static_cast<FakeFileManager*>(self);
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &it, &startup);
            const gchar* u = nullptr;
            while (g_variant_iter_next(it, "&s", &u)) {
              std::lock_guard lk(fm->mu);
              fm->shown.emplace_back(u);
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
      g_object_unref(conn);
      g_main_context_pop_thread_default(ctx);
    });
    ready.wait();
  }
  void finish() {
    g_main_context_invoke(ctx, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    th.join();
  }
};

TEST(Reveal, ShowItemsReachesTheFileManager) {
  TempDir t;
  // A private session bus; its address is the first line it prints.
  int addr_pipe[2];
  ASSERT_EQ(::pipe(addr_pipe), 0);
  pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, addr_pipe[1]);
  ::close(addr_pipe[1]);
  ASSERT_GT(bus, 0);
  std::string address;
  char ch;
  while (::read(addr_pipe[0], &ch, 1) == 1 && ch != '\n') address += ch;
  ::close(addr_pipe[0]);
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  fs::path log = t / "monitor.txt";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t monitor = spawn({"dbus-monitor", "--address", address, "type='method_call'"}, log_fd);
  ::close(log_fd);
  ASSERT_GT(monitor, 0);
  ASSERT_TRUE(eventually([&] { return read_file(log).find("NameAcquired") != std::string::npos; }));

  FakeFileManager fm;
  fm.start(address);

  fs::path granted = t / "with blank";
  fs::create_directories(granted);
  fs::path target = granted / "not yet saved.txt";  // a missing target is still revealed
  FsEnv env;
  ASSERT_TRUE(local_fs_show_in_folder(uri(target), {granted.string()}, env));
  const std::string want_uri = "file://" + (t.path() / "with%20blank/not%20yet%20saved.txt").string();
  {
    std::lock_guard lk(fm.mu);
    EXPECT_EQ(fm.shown, (std::vector<std::string>{want_uri}));
  }
  EXPECT_TRUE(eventually([&] {
    std::string seen = read_file(log);
    return seen.find("member=ShowItems") != std::string::npos && seen.find(want_uri) != std::string::npos;
  })) << read_file(log);

  auto refused = local_fs_show_in_folder(uri(t / "elsewhere.txt"), {granted.string()}, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not in any granted scope"), std::string::npos);
  {
    std::lock_guard lk(fm.mu);
    EXPECT_EQ(fm.shown.size(), 1u);
  }

  fm.finish();
  stop(monitor);
  stop(bus);
}

}  // namespace
}  // namespace halm::files
