// Machine state for the page (system_info) and for the indexer supervisor
// (read_system_signals). Readings come from /proc and /sys through SystemRoots,
// which tests point at fixture folders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/meta.h"
#include "storage/policy.h"
#include "storage/registry.h"

namespace halm::storage {

struct SystemRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  // Free and total bytes of the file system holding a mount point.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const std::filesystem::path&)> statvfs;
  // Milliseconds since the last user input, when the desktop can tell.
  std::function<std::optional<std::uint64_t>()> idle_ms;
};
// The X server's screen-saver extension, asked on $DISPLAY; none without one.
std::optional<std::uint64_t> x11_idle_ms();
SystemRoots real_system_roots();

enum class PowerState { OnAC, OnBattery, Unknown };
enum class ThermalState { Nominal, Fair, Serious, Critical, Unknown };

struct BatteryInfo {
  PowerState state = PowerState::Unknown;
  std::optional<float> state_of_charge;
};
struct IdleInfo {
  std::optional<std::uint64_t> idle_seconds;
};
struct CpuLoad {
  std::optional<float> one_min_normalized;
};
struct SystemSignals {
  BatteryInfo battery;
  IdleInfo idle;
  ThermalState thermal = ThermalState::Unknown;
  CpuLoad cpu_load;
};

SystemSignals read_system_signals(const SystemRoots& roots);
SystemSignals read_system_signals();
std::string write_system_signals(const SystemSignals& s);

struct DiskInfo {
  std::string mount;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::string file_system;
};
struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};
struct StoreCounts {
  std::uint64_t docs_db_bytes = 0, mail_db_bytes = 0, photos_db_bytes = 0, index_db_bytes = 0;
  std::uint64_t doc_chunk_count = 0, doc_vec_count = 0, mail_chunk_count = 0, photo_count = 0;
};
struct SystemInfo {
  std::optional<DiskInfo> disk;
  MemoryInfo memory;
  float cpu_percent = 0;
  std::uint64_t uptime_secs = 0;
  std::optional<std::string> os_label;
  StoreCounts halm;
};

struct MountEntry {
  std::string mount;
  std::string file_system;
};
// The volume whose mount point is the longest leading part of `home`.
// A field of /proc/self/mounts: the kernel writes space, tab, line feed and
// backslash as three-digit octal escapes ("\040"); everything else is literal.
std::string unescape_mount_field(std::string_view field);
std::optional<MountEntry> find_home_disk(const std::vector<MountEntry>& mounts, const std::optional<std::string>& home);

SystemInfo gather_system_info(const SystemRoots& roots, StorePool& p, const std::filesystem::path& app_data_dir,
                              const std::optional<std::string>& home);
std::string write_system_info(const SystemInfo& s);
// The machine and store readings for the page, gathered on the blocking pool.
std::expected<SystemInfo, std::string> read_system_info(StorePool& p,
                                                        const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace halm::storage
