// The shell's updater ("plugin:updater|*"): the update manifest of one target
// over https, the package download, its minisign signature check, and on this
// platform the "manual" end: the verified package is kept for the user and
// nothing is executed.
#pragma once

#include <expected>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/http.h"
#include "config/app_context.h"

namespace halm::updater {

struct Settings {
  std::string endpoint;  // with "{{target}}"; empty: updates are not configured
  std::string pubkey;    // Base64 of the minisign public-key file
  std::optional<std::string> ca_file;
  std::string current_version;
  std::filesystem::path keep_dir;  // where verified packages are kept
};

// The build's values, each overridable by its setting: HALM_UPDATER_ENDPOINT,
// HALM_UPDATER_PUBKEY and HALM_UPDATER_CA_FILE (a private trust anchor).
Settings settings_from(const config::UpdaterSettings& built_in, std::string current_version, std::filesystem::path keep_dir,
                       const std::function<const char*(const char*)>& getenv = nullptr);

struct Update {
  std::string version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;  // the .minisig file's text
  std::string raw_json;
};

// Compares dotted versions number by number; a pre-release ("-…") sorts before its release.
int compare_versions(std::string_view a, std::string_view b);

// Reads a manifest: top-level {version, url, signature} or {version, platforms: {target: {url, signature}}};
// the signature is the .minisig text or its Base64.
std::expected<Update, std::string> parse_manifest(std::string_view json, std::string_view target);

using Progress = std::function<void(std::size_t received, std::optional<std::size_t> total)>;

// The release server as the updater reaches it (tests give a scripted one).
class Peer {
 public:
  virtual ~Peer() = default;
  // A small document (the manifest).
  virtual http::Result<http::Response> get(const http::Request& req) = 0;
  // A package: its body, reporting progress as it arrives; fails with
  // "the download stalled — no bytes for 30 s" when nothing arrives that long.
  virtual std::expected<std::string, std::string> download(const http::Request& req, const Progress& progress) = 0;
};

// The real peer: one-shot requests for manifests, a stream for packages.
std::unique_ptr<Peer> make_peer();

inline constexpr std::chrono::seconds kStall{30};

// The newer update for the target, or none when this build is current.
std::expected<std::optional<Update>, std::string> check(Peer& peer, const Settings& s, std::string_view target);

// Downloads the package, checks its signature against the configured key and
// keeps it; answers the kept file.
std::expected<std::filesystem::path, std::string> download_and_verify(Peer& peer, const Settings& s, const Update& u,
                                                                      const Progress& progress);

}  // namespace halm::updater
