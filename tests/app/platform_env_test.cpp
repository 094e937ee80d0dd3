/*
 * Pins down what probe reports about the desktop session and when wants_cpu_painting asks for
 * software drawing. Both read variables through a reader the test supplies, so those set on the
 * build machine do not decide the result. Where a file matters, such as a Wayland socket or a GPU
 * node, the test creates it in a temporary directory and points the call there. The deb case
 * instead depends on the real dpkg status file and is skipped without it.
 */
#include "app/platform_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_test_util.h"

namespace halm::platform_env {
namespace {

using halm::testing::map_env;
using halm::testing::TempDir;

TEST(PlatformEnv, NothingSet) {
  auto p = probe(map_env({}), "/home/ann/build/halm");
  // One probe feeds both forms: an absent value shows as <unset> in the log line and as null in
  // the JSON.
  EXPECT_EQ(log_line(p),
            "[halm:platform] os=linux display-server=headless x11-available=false GDK_BACKEND=<unset> "
            "WAYLAND_DISPLAY=<unset> wayland-socket=<unset> wayland-var-stale=false XDG_SESSION_TYPE=<unset> "
            "install-kind=unpackaged");
  EXPECT_EQ(to_json(p),
            "{\"os\":\"linux\",\"displayServer\":\"headless\",\"x11Available\":false,\"waylandDisplayVar\":null,"
            "\"waylandSocket\":null,\"waylandVarIsStale\":false,\"gdkBackend\":null,\"sessionType\":null,"
            "\"installKind\":\"unpackaged\"}");
}

TEST(PlatformEnv, ValuesAreTakenAsTheyAre) {
  // An empty value reads like an absent one, even from a reader that passes it on.
  platform_dirs::EnvReader raw = [](std::string_view n) -> std::optional<std::string> {
    if (n == "GDK_BACKEND") return std::string(" x11 ");
    if (n == "XDG_SESSION_TYPE") return std::string("");
    // A host name before the colon is enough to count X11 as available. The last check shows the
    // opposite: ":notanumber" holds no display number and is refused.
    if (n == "DISPLAY") return std::string("remote:0");
    return std::nullopt;
  };
  auto p = probe(raw, "/x");
  EXPECT_EQ(p.gdk_backend, " x11 ");
  EXPECT_EQ(p.session_type, std::nullopt);
  EXPECT_TRUE(p.x11_available);
  EXPECT_EQ(p.display_server, "x11");
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is the three
  // bytes EF BF BD.
  EXPECT_EQ(env_nonempty("GDK_BACKEND", map_env({{"GDK_BACKEND", "a\xFF"}})), "a\xEF\xBF\xBD");
  EXPECT_FALSE(probe(map_env({{"DISPLAY", ":notanumber"}}), "/x").x11_available);
}

TEST(PlatformEnv, WaylandSocketAndStaleVariable) {
  TempDir run;
  auto sock_path = run.path() / "wayland-9";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // bind creates the socket file, and nothing ever listens on it. A connection would be refused,
  // so the probe has to call the display live from the file alone.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto live = probe(map_env({{"XDG_RUNTIME_DIR", run.path().string()}, {"WAYLAND_DISPLAY", "wayland-9"}}), "/x");
  EXPECT_EQ(live.display_server, "wayland");
  EXPECT_EQ(live.wayland_socket, sock_path.string());
  EXPECT_FALSE(live.wayland_var_is_stale);
  // An absolute value is used as it is, with no XDG_RUNTIME_DIR to join it to.
  auto absolute = probe(map_env({{"WAYLAND_DISPLAY", sock_path.string()}}), "/x");
  EXPECT_EQ(absolute.wayland_socket, sock_path.string());

  // Only wayland-9 exists in the directory, so wayland-0 is reported but marked stale, and the
  // display server falls back to the X11 one that DISPLAY names.
  auto stale = probe(map_env({{"XDG_RUNTIME_DIR", run.path().string()}, {"WAYLAND_DISPLAY", "wayland-0"},
                              {"DISPLAY", "remote:0"}}),
                     "/x");
  EXPECT_EQ(stale.wayland_display_var, "wayland-0");
  EXPECT_EQ(stale.wayland_socket, std::nullopt);
  EXPECT_TRUE(stale.wayland_var_is_stale);
  EXPECT_EQ(stale.display_server, "x11");
  EXPECT_NE(log_line(stale).find(" WAYLAND_DISPLAY=wayland-0 wayland-socket=<unset> wayland-var-stale=true "),
            std::string::npos);
  ::close(s);
}

TEST(PlatformEnv, InstallKind) {
  EXPECT_EQ(probe(map_env({{"APPIMAGE", "/tmp/Halm.AppImage"}}), "/tmp/.mount/halm").install_kind, "appimage");
  EXPECT_EQ(probe(map_env({}), "/usr/local/bin/halm").install_kind, "unpackaged");
  if (std::filesystem::exists("/var/lib/dpkg/status")) {
    EXPECT_EQ(probe(map_env({}), "/usr/bin/halm").install_kind, "deb");
  }
}

TEST(PlatformEnv, CpuPaintingOnlyWithoutAGpu) {
  TempDir none;
  TempDir gpu;
  std::filesystem::create_directories(gpu.path() / "by-path");
  { std::ofstream(gpu.path() / "card0"); }
  { std::ofstream(gpu.path() / "renderD128"); }
  TempDir card_only;  // a display controller without a render node draws nothing itself
  { std::ofstream(card_only.path() / "card0"); }
  // Never created, so a directory that cannot be listed must count like an empty one.
  const auto missing = none.path() / "absent";
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path dri;
    // Says whether the program should switch CPU painting on itself, not how it ends up painting:
    // a user's WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 gives false too.
    bool cpu;
  };
  const Case cases[] = {
      {{}, gpu.path(), false},
      {{}, none.path(), true},
      {{}, missing, true},
      {{}, card_only.path(), true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, gpu.path(), true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, gpu.path(), false},
      {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, gpu.path(), false},
      {{{"LIBGL_ALWAYS_SOFTWARE", "Yes"}}, gpu.path(), true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "false"}}, gpu.path(), false},
      {{{"LIBGL_ALWAYS_SOFTWARE", "maybe"}}, gpu.path(), false},  // Mesa leaves a value it cannot read off
      // The user's own setting stands, whichever way it goes.
      {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, none.path(), false},
      {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, gpu.path(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_cpu_painting(map_env(c.env), c.dri), c.cpu) << c.dri << " " << c.env.size();
  }
}

}  // namespace
}  // namespace halm::platform_env
