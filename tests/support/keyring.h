// A private session bus with an unlocked gnome-keyring on it (which a test may
// lock and unlock again), what an independent reader (secret-tool) finds there,
// and a search of a folder's files for a secret (UTF-8 or the web view's UTF-16).
#pragma once

#include <gio/gio.h>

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
  // Locks the default collection, as the desktop does when the screen locks.
  bool lock() const {
    int st = 0;
    run_capture("DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) +
                    " gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
                    " --method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/aliases/default']\" 2>&1",
                &st);
    return st == 0;
  }
  // Unlocks it again with the password, as the user's unlock prompt would: a
  // plain session and the password on one connection (a session belongs to it).
  bool unlock() const {
    GError* e = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!c) return g_clear_error(&e), false;
    auto call = [&](const char* iface, const char* method, GVariant* args) {
      return g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets", iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                         5000, nullptr, &e);
    };
    bool ok = false;
    if (GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")))) {
      GVariant* out = nullptr;
      const char* session = nullptr;
      g_variant_get(opened, "(v&o)", &out, &session);
      if (GVariant* alias = call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"))) {
        const char* collection = nullptr;
        g_variant_get(alias, "(&o)", &collection);
        static constexpr char kPassword[] = "keyring-password";
        GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1), "text/plain");
        if (GVariant* r = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                               g_variant_new("(o@(oayays))", collection, secret))) {
          ok = true;
          g_variant_unref(r);
        }
        g_variant_unref(alias);
      }
      g_variant_unref(out);
      g_variant_unref(opened);
    }
    g_clear_error(&e);
    g_object_unref(c);
    return ok;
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
