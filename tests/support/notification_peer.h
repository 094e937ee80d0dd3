// A desktop notification service (org.freedesktop.Notifications) on a private
// session bus that records each Notify call as its summary and body, for the
// reminder tests. The bus itself is bus_peer::PrivateBus.
#pragma once

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/file_manager_peer.h"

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

struct FakeNotifications {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;  // summary, body
  guint32 next_id = 1;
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
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsIntrospection, nullptr);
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
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_bus_own_name_on_connection(
          conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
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
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lk(mu);
    return shown;
  }
  ~FakeNotifications() {
    if (th.joinable()) finish();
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

}  // namespace halm::bus_peer
