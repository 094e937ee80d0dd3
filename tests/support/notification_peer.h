// A desktop notification service (org.freedesktop.Notifications) on a private
// session bus that records each Notify call as its summary and body, for the
// reminder tests. The bus itself is bus_peer::PrivateBus.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/file_manager_peer.h"
#include "support/files.h"

namespace halm::bus_peer {

inline constexpr char kNotificationsIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

// Records each Notify call as its summary and body.
struct FakeNotifications : BusObjectPeer {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;  // summary, body
  guint32 next_id = 1;

  // The serving thread ends before the records it writes to go.
  ~FakeNotifications() {
    if (th.joinable()) finish();
  }
  void start(const std::string& address) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* n = static_cast<FakeNotifications*>(self);
          const std::string m = method;
          if (m == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            guint32 id;
            {
              std::lock_guard lk(n->mu);
              n->shown.emplace_back(summary ? summary : "", body ? body : "");
              id = n->next_id++;
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
          } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"body", "actions", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
          } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "halm-test", "halm", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
          }
        },
        nullptr, nullptr, {}};
    serve(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsIntrospection, &vtable, this);
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lk(mu);
    return shown;
  }
};

// A private session bus with the fake notification service on it; the
// program under test is started with DBUS_SESSION_BUS_ADDRESS = bus.address.
struct NotificationDesktop {
  halm::testing::TempDir dir;
  PrivateBus bus;
  FakeNotifications notifications;
  explicit NotificationDesktop(const std::string& name) : dir(name), bus(dir.path()) {
    if (ok()) notifications.start(bus.address);
  }
  bool ok() const { return !bus.address.empty(); }
  // The environment that points a program at this bus.
  std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus.address}}; }
};

}  // namespace halm::bus_peer
