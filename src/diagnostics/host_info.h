// The reporting machine as problem reports describe it, read from Linux
// (uname, sysinfo, gethostname, /etc/os-release), and the per-install
// credential that authenticates report delivery.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/records.h"

namespace halm::diagnostics::bug_report {

// An environment variable that is set (an empty value counts) and valid UTF-8.
using EnvFn = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env_text(std::string_view name);

// HALM_BUILD_SHA, else "unknown"; HALM_CHANNEL, else "dev".
std::string build_sha(const EnvFn& env = process_env_text);
std::string channel(const EnvFn& env = process_env_text);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over
// "halm-host-v1:" + host name + ":" + user. A pseudonym in the payload, never
// a credential.
std::string host_id_for(std::string_view host_name, std::string_view user);
// USER, else USERNAME, else "unknown-user".
std::string report_user_name(const EnvFn& env = process_env_text);
// gethostname, else "unknown-host".
std::string host_name();
std::string host_id();

// Total memory in whole GiB, rounded down.
inline std::uint64_t ram_gb_from_bytes(std::uint64_t bytes) { return bytes >> 30; }
// "<NAME> <VERSION_ID> (<kernel release>)" from the os-release text and
// uname's release, with the parts that are known; "unknown" with none.
std::string os_version_from(std::string_view os_release, std::string_view kernel_release);

// os "linux", the version, uname's machine (x86_64), memory, disk 0, host id;
// read afresh on every call.
HostInfo host_info();

// The random 32-byte per-install secret as 64 lower-case hex digits, kept in
// "report-credential" (0600) in the data directory; made on first use.
std::expected<std::string, std::string> install_secret(const std::filesystem::path& data_dir);
// The Authorization value of report delivery: "Bearer halm-host-" + the secret,
// from the active profile's data directory.
std::expected<std::string, std::string> delivery_authorization();

}  // namespace halm::diagnostics::bug_report
