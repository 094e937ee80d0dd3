/*
 * Collects what the environment variables, the display sockets and the executable's path say about
 * a Linux desktop into one record, which can then be written as a log line or as JSON. The probe
 * without arguments only supplies the real environment and executable path; the one with arguments
 * does the work. The choice of CPU painting stands apart: it reads its own variables and device
 * folder, not the record.
 */
#include "app/platform_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/text.h"
#include "common/json_writer.h"

namespace halm::platform_env {
namespace fs = std::filesystem;

namespace {

// Follows symbolic links. A failed stat, for whatever reason, counts as no socket, and a socket
// file alone does not prove that a server still listens.
bool unix_socket_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ":N" and ":N.S" name a local server whose socket must exist; any other form
// (host:N, a launchd-style path) is taken at its word.
bool x11_reachable(const std::optional<std::string>& display) {
  if (!display) return false;
  std::string_view d = *display;
  if (!d.starts_with(':')) return true;
  d.remove_prefix(1);
  auto dot = d.find('.');
  // ":1.0" gives "1" and so the socket X1; without a dot, substr runs to the end.
  auto num = d.substr(0, dot);
  // Digits only, so that no slash or ".." from the variable reaches the path below.
  if (num.empty() || num.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return unix_socket_at(fs::path("/tmp/.X11-unix") / ("X" + std::string(num)));
}

std::string install_kind(const platform_dirs::EnvReader& env, const fs::path& exe) {
  // Tested before the path, so an AppImage is reported as such wherever its executable lies.
  if (env("APPIMAGE")) return "appimage";
  auto s = exe.string();
  bool system_path = (s.starts_with("/usr/") && !s.starts_with("/usr/local/")) || s.starts_with("/opt/");
  if (system_path) {
    std::error_code ec;
    // This asks which package database the machine has, not whether it lists this program; with
    // both present, "deb" wins.
    if (fs::exists("/var/lib/dpkg/status", ec)) return "deb";
    if (fs::exists("/var/lib/rpm", ec)) return "rpm";
  }
  return "unpackaged";
}

std::string or_unset(const std::optional<std::string>& v) { return v ? *v : "<unset>"; }
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::optional<std::string> env_nonempty(std::string_view name, const platform_dirs::EnvReader& env) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return text::lossy_utf8(*v);
}

PlatformEnv probe(const platform_dirs::EnvReader& env, const fs::path& exe) {
  PlatformEnv p;
  p.os = "linux";
  p.gdk_backend = env_nonempty("GDK_BACKEND", env);
  p.session_type = env_nonempty("XDG_SESSION_TYPE", env);
  p.wayland_display_var = env_nonempty("WAYLAND_DISPLAY", env);
  // The raw value is used here because lossy decoding could change the bytes of the file name.
  // "wayland-0" with a runtime directory of /run/user/1000 becomes /run/user/1000/wayland-0; a
  // relative name without that directory counts as stale.
  if (auto raw = env("WAYLAND_DISPLAY")) {
    fs::path sock = *raw;
    if (sock.is_relative()) {
      if (auto run = env("XDG_RUNTIME_DIR")) sock = fs::path(*run) / sock;
      else sock.clear();
    }
    if (!sock.empty() && unix_socket_at(sock)) p.wayland_socket = text::lossy_utf8(sock.native());
    else p.wayland_var_is_stale = true;
  }
  p.x11_available = x11_reachable(env("DISPLAY"));
  // Wayland wins when both servers answer; x11_available still records the other.
  if (p.wayland_socket) p.display_server = "wayland";
  else if (p.x11_available) p.display_server = "x11";
  else p.display_server = "headless";
  p.install_kind = install_kind(env, exe);
  return p;
}

bool wants_cpu_painting(const platform_dirs::EnvReader& env, const fs::path& dri_dir) {
  if (env("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return false;
  // Read as Mesa reads it: these values (in any case) switch it on, anything else leaves it off.
  if (auto soft = env("LIBGL_ALWAYS_SOFTWARE")) {
    const std::string v = text::ascii_lower(*soft);
    if (v == "1" || v == "t" || v == "true" || v == "y" || v == "yes") return true;
  }
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop and counts as no render node. An
  // entry such as renderD128 is enough to answer false.
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

PlatformEnv probe() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty path matches no system prefix, so a failed link read ends as "unpackaged" unless
  // APPIMAGE is set.
  return probe(platform_dirs::process_env(), ec ? fs::path() : exe);
}

std::string log_line(const PlatformEnv& p) {
  return "[halm:platform] os=" + p.os + " display-server=" + p.display_server +
         " x11-available=" + flag(p.x11_available) + " GDK_BACKEND=" + or_unset(p.gdk_backend) +
         " WAYLAND_DISPLAY=" + or_unset(p.wayland_display_var) + " wayland-socket=" + or_unset(p.wayland_socket) +
         " wayland-var-stale=" + flag(p.wayland_var_is_stale) + " XDG_SESSION_TYPE=" + or_unset(p.session_type) +
         " install-kind=" + p.install_kind;
}

std::string to_json(const PlatformEnv& p) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("os", p.os)
        .field("displayServer", p.display_server)
        .field("x11Available", p.x11_available)
        .field("waylandDisplayVar", p.wayland_display_var)
        .field("waylandSocket", p.wayland_socket)
        .field("waylandVarIsStale", p.wayland_var_is_stale)
        .field("gdkBackend", p.gdk_backend)
        .field("sessionType", p.session_type)
        .field("installKind", p.install_kind);
  });
}

}  // namespace halm::platform_env
