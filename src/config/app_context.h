// The application's fixed configuration, assembled once at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"

namespace halm::config {

inline constexpr std::string_view kProductName = "Halm";
inline constexpr std::string_view kVersion = "0.10.0";
inline constexpr std::string_view kIdentifier = "app.halm.editor";
inline constexpr std::string_view kShortName = "halm";

// The app's own origin: every page of the main window and popouts comes from here.
inline constexpr std::string_view kAppScheme = "halm";
inline constexpr std::string_view kAppOrigin = "halm://localhost";
// Local files the page may show, by absolute path below this origin.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

// Remote hosts the page itself connects to (fetch, XHR, WebSocket). The page
// reaches outside services through core commands; extend only with hosts the
// page really calls.
std::span<const std::string_view> page_connect_hosts();

// The policy on every HTML response of the app's origin.
std::string content_security_policy(std::span<const std::string_view> inline_script_hashes);

// Shell operations ("plugin:<area>|<op>") that a window may call.
struct Grant {
  std::vector<std::string> windows;  // label patterns, "*" = any run of characters
  std::vector<std::string> origins;  // origin patterns
  std::vector<std::string> operations;  // "area|op"
};
const Grant& page_grant();
bool glob_match(std::string_view pattern, std::string_view text);
// True when the operation ("dialog|message") is granted to the window label at the origin.
bool permitted(const Grant& g, std::string_view operation, std::string_view label, std::string_view origin);

// Folders the asset protocol may serve from: the profile's own data and cache
// folders, plus folders the user granted at run time.
// A regular file of the scope, open for reading. The scope was checked on the
// file the descriptor holds, so a link swapped in after the check cannot lead
// the read elsewhere; the caller owns the descriptor.
struct ScopedFile {
  int fd = -1;
  std::uint64_t size = 0;
};
enum class ScopedOpenError { outside, not_found };

class AssetScope {
 public:
  void allow(std::filesystem::path dir);
  // Replaces one named part of the scope (the watched photo folders); the
  // folders given with `allow` stay.
  void set_part(const std::string& name, const std::vector<std::filesystem::path>& dirs);
  bool contains(const std::filesystem::path& file) const;
  // Opens a regular file inside the scope; a folder, pipe or device is "not found".
  std::expected<ScopedFile, ScopedOpenError> open(const std::filesystem::path& file) const;
  std::vector<std::filesystem::path> roots() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
  std::map<std::string, std::vector<std::filesystem::path>> parts_;
};

struct UpdaterSettings {
  std::string endpoint;  // release server + "/halm/{{target}}.json"; empty: no updater
  std::string pubkey;    // minisign public key (Base64), a build setting
};

// The app's icon: the default window icon is 32 x 32 pixels of 8-bit RGBA
// (4096 bytes); the bundle's icons are PNG files, named by their size.
inline constexpr int kWindowIconSide = 32;
struct BundleIcon {
  std::string_view name;  // "icons/32x32.png"
  std::string_view png;
};
std::string_view default_window_icon();
std::span<const BundleIcon> bundle_icons();

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string csp;
  const Grant* grant = nullptr;
  UpdaterSettings updater;
  std::span<const EmbeddedAsset> assets;
  std::string_view window_icon;  // RGBA, kWindowIconSide squared
  std::span<const BundleIcon> icons;
};

AppContext build_app_context(std::span<const EmbeddedAsset> assets);

struct ContextError {
  bool no_thread = false;  // the thread could not be started (a panic of the caller)
  std::string text;
};
// Runs build_app_context on a thread with an 8 MiB stack and waits for it. A
// failure inside the thread writes its panic line to the host log first.
std::expected<AppContext, ContextError> build_app_context_on_thread(std::span<const EmbeddedAsset> assets);

// The process-wide asset scope (filled by the shell at start, extended by grants).
AssetScope& asset_scope();

}  // namespace halm::config
