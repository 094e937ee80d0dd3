// A short description of the desktop platform, for diagnosis: written to the
// host log at start-up and answered to the page by `platform_env`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform_dirs.h"

namespace halm::platform_env {

struct PlatformEnv {
  std::string os;              // "linux"
  std::string display_server;  // "wayland", "x11" or "headless" here ("quartz", "windows-dwm" elsewhere)
  bool x11_available = false;
  std::optional<std::string> wayland_display_var;
  std::optional<std::string> wayland_socket;  // the compositor's socket, when it exists
  bool wayland_var_is_stale = false;          // WAYLAND_DISPLAY set but its socket is missing
  std::optional<std::string> gdk_backend;
  std::optional<std::string> session_type;
  std::string install_kind;  // "appimage", "deb", "rpm" or "unpackaged"
};

// The variable's value when set and non-empty, lossy-decoded, not trimmed.
std::optional<std::string> env_nonempty(std::string_view name,
                                        const platform_dirs::EnvReader& env = platform_dirs::process_env());

// Reads the process environment, the display sockets and the running executable.
PlatformEnv probe();
// The same from a given environment and executable path.
PlatformEnv probe(const platform_dirs::EnvReader& env, const std::filesystem::path& exe);

// Whether the web view should paint with the CPU: true when the only GL this
// machine offers is Mesa's software rasteriser (no GPU render node under
// `dri_dir`, or LIBGL_ALWAYS_SOFTWARE asks for it). Painting through a
// software GL is slower than painting with the CPU directly; a GPU, when
// present, is left to the web view. An explicit WEBKIT_SKIA_ENABLE_CPU_RENDERING
// is the user's choice and is never second-guessed (this answers false then).
bool wants_cpu_painting(const platform_dirs::EnvReader& env, const std::filesystem::path& dri_dir = "/dev/dri");

// "[halm:platform] os=... install-kind=..."; absent values print as "<unset>".
std::string log_line(const PlatformEnv& p);
// The command's answer: nine camelCase keys in record order, absent values as null.
std::string to_json(const PlatformEnv& p);

}  // namespace halm::platform_env
