// A private D-Bus session bus with a FileManager1 peer on it and dbus-monitor
// recording the method calls, for the "show in folder" tests of local files
// and projects.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

extern char** environ;

namespace halm::bus_peer {

namespace fs = std::filesystem;

// Starts a program found on PATH, its standard output to `stdout_fd` when given.
inline pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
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

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

using halm::testing::eventually;

// A session bus of the test's own, configured from a file in `dir`; the
// address is empty when it did not start.
struct PrivateBus {
  pid_t pid = -1;
  std::string address;
  explicit PrivateBus(const fs::path& dir) {
    const fs::path conf = dir / "session.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir="
                        << dir.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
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

// dbus-monitor writing the bus's method calls to `log`.
struct BusMonitor {
  pid_t pid = -1;
  fs::path log;
  BusMonitor(const std::string& address, fs::path log_path) : log(std::move(log_path)) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid = spawn({"dbus-monitor", "--address", address, "type='method_call'"}, fd);
    ::close(fd);
  }
  ~BusMonitor() { stop(pid); }
  std::string text() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // True once the monitor is on the bus and recording.
  bool listening() const {
    return pid > 0 && eventually([&] { return text().find("NameAcquired") != std::string::npos; });
  }
};

inline constexpr char kFileManagerIntrospection[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// One object under a well-known name on the bus, served on a thread of its
// own until `finish`; `serve` returns once the name is owned.
struct BusObjectPeer {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread th;

  void serve(const std::string& address, const char* name, const char* path, const char* introspection,
             const GDBusInterfaceVTable* vtable, gpointer self) {
    std::promise<void> owned;
    auto ready = owned.get_future();
    th = std::thread([this, address, name, path, introspection, vtable, self, &owned] {
      ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      loop = g_main_loop_new(ctx, FALSE);
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
      g_dbus_connection_register_object(conn, path, info->interfaces[0], vtable, self, nullptr, nullptr);
      g_bus_own_name_on_connection(
          conn, name, G_BUS_NAME_OWNER_FLAGS_NONE,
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
  ~BusObjectPeer() {
    if (th.joinable()) finish();
  }
};

// A file manager on the bus that records each call as "<method> <uri>".
struct FakeFileManager : BusObjectPeer {
  std::mutex mu;
  std::vector<std::string> calls;

  // The serving thread ends before the records it writes to go.
  ~FakeFileManager() {
    if (th.joinable()) finish();
  }
  void start(const std::string& address) {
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
    serve(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerIntrospection, &vtable, this);
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

}  // namespace halm::bus_peer
