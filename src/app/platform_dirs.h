// Where halm keeps its files on Linux.
//
//   app data    $XDG_DATA_HOME or $HOME/.local/share, + the profile directory name
//   data root   the same folder as app data
//   logs        $XDG_STATE_HOME or $HOME/.local/state, + profile + "/logs" (hostlog)
//   web view    app data + "/webview", only under a separate profile
//   model cache $HOME/.cache/halm
//
// Nothing is cached: every call reads the environment again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halm::platform_dirs {

// Reads an environment variable; an empty value counts as unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
EnvReader process_env();

// The account's home folder from the password database (getpwuid), if any.
std::optional<std::filesystem::path> user_profile_dir();

// $HOME, else the fallback, else none.
std::optional<std::filesystem::path> home_dir(const EnvReader& env = process_env(),
                                              std::optional<std::filesystem::path> fallback = std::nullopt);
// $XDG_DATA_HOME or ~/.local/share, + the profile directory name. Creates nothing.
std::optional<std::filesystem::path> app_data_dir(const EnvReader& env = process_env());
// The data root: the same folder as app_data_dir here.
std::optional<std::filesystem::path> app_data_root(const EnvReader& env = process_env());
// app_data_dir()/rel, created (0700) with its parents on a best-effort basis.
std::optional<std::filesystem::path> app_data_subdir(std::string_view rel, const EnvReader& env = process_env());
// app_data_dir(), created 0700 when missing and narrowed to 0700 when it exists.
// None when it cannot be resolved or created.
std::optional<std::filesystem::path> ensure_app_data_dir(const EnvReader& env = process_env());
// app data + "/webview" while a separate profile is active; otherwise none.
std::optional<std::filesystem::path> webview_data_dir(const EnvReader& env = process_env());
// $HOME/.cache/halm. Creates nothing.
std::optional<std::filesystem::path> model_cache_dir(const EnvReader& env = process_env());

// mkdir -p where every folder it creates is 0700. Existing folders are left as
// they are. False, with errno set, when the path does not end up a directory.
// Every folder the program makes in its data tree is made this way.
bool create_private_dirs(const std::filesystem::path& dir);

// Takes group and other access off `dir` and everything below it (folders and
// files; links are not followed). For trees only the user should read, such as
// the data and logs folders made wider by an earlier version or by hand.
void tighten_private_tree(const std::filesystem::path& dir);

// The note start-up logs under a separate profile; none for the default profile.
std::optional<std::string> profile_override_note(const EnvReader& env = process_env());

// Command body of `platform_home_dir`: the home folder as text, lossy-decoded.
std::optional<std::string> platform_home_dir_text(const EnvReader& env = process_env());

// ---- the sibling product's home and its local daemon

// $ZANU_HOME as given, else <home>/.zanu.
std::optional<std::filesystem::path> zanu_home(const EnvReader& env = process_env());

// Trimmed, trailing "/" stripped, and only when it is an http(s) URL with a host.
std::optional<std::string> normalize_daemon_url(std::string_view raw);

// $ZANU_LOCAL_URL when it normalises, else the URL the page synced, else the default.
inline constexpr std::string_view kDefaultDaemonUrl = "https://localhost:8443";
std::string zanu_local_url(const EnvReader& env = process_env());
// Body of `zanu_local_url_sync`: stores the page's choice (an invalid or absent URL
// clears it) and answers the environment override, if any.
std::optional<std::string> zanu_local_url_sync(const std::optional<std::string>& url,
                                               const EnvReader& env = process_env());

// The pieces of a URL the loopback checks need.
struct UrlParts {
  std::string scheme;              // lower case
  std::optional<std::string> host;  // as written between "//"+userinfo and the port, lower case
  std::optional<unsigned> port;    // explicit port only
};
std::optional<UrlParts> parse_url(std::string_view text);
// "localhost", 127.x.y.z or ::1 (brackets and letter case ignored).
bool is_loopback_host(const UrlParts& url);
// Whether `url` reaches the same local daemon as zanu_local_url().
bool is_local_daemon_url(std::string_view url, const EnvReader& env = process_env());

}  // namespace halm::platform_dirs
