/*
 * Reads the machine's state from /proc, /sys, statvfs and the X server, adds store sizes and row
 * counts, and writes the results as JSON. SystemRoots supplies the directories and the two system
 * calls, so the readers work on whatever roots they are given. read_system_signals takes battery,
 * idle time and load on the calling thread; read_system_info hands its slower gathering to a
 * blocking task. A source that cannot be read leaves a default, zero or null in its field, so
 * read_system_info fails only without a data directory or when the task itself fails.
 */
#include "storage/system_info.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/platform_dirs.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/wire.h"

namespace halm::storage {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  auto bytes = os_io::read_file_bytes(p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string trim_copy(std::string_view s) { return std::string(text::trim(s)); }

// Running counters since boot, so one sample says nothing by itself; usage_percent needs the
// difference between two.
struct CpuTimes {
  std::uint64_t idle = 0, total = 0;
};

// The aggregate "cpu" line of /proc/stat.
std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& proc) {
  auto s = read_file(proc / "stat");
  if (!s) return std::nullopt;
  std::istringstream in(*s);
  std::string label;
  in >> label;
  if (label != "cpu") return std::nullopt;
  CpuTimes t;
  std::uint64_t v;
  // Takes at most ten numbers. A kernel that prints fewer ends the loop early, because the next
  // line's label does not parse as a number.
  for (int i = 0; in >> v && i < 10; ++i) {
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;  // idle, iowait
  }
  return t;
}

float usage_percent(const std::optional<CpuTimes>& a, const std::optional<CpuTimes>& b) {
  // Counters that stood still or went backwards give 0, which also keeps the division below from
  // dividing by zero.
  if (!a || !b || b->total <= a->total) return 0.0f;
  double total = static_cast<double>(b->total - a->total);
  double idle = static_cast<double>(b->idle >= a->idle ? b->idle - a->idle : 0);
  // If total grew by 200 and idle by 150 between the samples, this gives 100 * 50 / 200 = 25
  // percent.
  return static_cast<float>(std::clamp(100.0 * (total - idle) / total, 0.0, 100.0));
}

// Counts the "cpu0", "cpu1" lines; the aggregate line has a space after "cpu" and fails the digit
// test. The answer is at least 1 because the caller divides by it.
std::uint64_t logical_cpus(const std::filesystem::path& proc) {
  auto s = read_file(proc / "stat");
  if (!s) return 1;
  std::uint64_t n = 0;
  std::istringstream in(*s);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && std::isdigit(static_cast<unsigned char>(line[3]))) ++n;
  return n ? n : 1;
}

std::string opt_f32(const std::optional<float>& f) {
  // JSON has no NaN or infinity, so those become null like a missing value.
  if (!f || !std::isfinite(*f)) return "null";
  return wire::format_f32(*f);
}

std::uint64_t file_len(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// A missing store, a failed query and an empty table all answer 0. Each call takes the store's
// lock, so the caller must not be holding it.
std::uint64_t count_rows(StorePool& p, Domain d, const char* sql_text) {
  auto n = p.with_conn(d, [&](sql::Db& db) -> StorageResult<std::optional<std::int64_t>> {
    return db.query_i64(sql_text);
  });
  if (!n || !*n) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, **n));
}

bool is_leading_path(std::string_view mount, std::string_view home) {
  if (home.compare(0, mount.size(), mount) != 0 || mount.size() > home.size()) return false;
  // Whole components only: a mount at /home is not the volume of /homework.
  return mount.size() == home.size() || mount.back() == '/' || home[mount.size()] == '/';
}

}  // namespace

SystemRoots real_system_roots() {
  SystemRoots r;
  r.statvfs = [](const std::filesystem::path& p) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    struct statvfs s {};
    if (::statvfs(p.c_str(), &s) != 0) return std::nullopt;
    // Available bytes come first and total second, the order gather_system_info unpacks. f_bavail
    // leaves out blocks reserved for the superuser, and both counts are in units of f_frsize.
    return std::pair{static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize,
                     static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize};
  };
  r.idle_ms = x11_idle_ms;
  return r;
}

namespace {

// The few entry points of libX11 and libXss that the idle reading needs, bound
// at run time: the program must also start where no X libraries are installed.
struct ScreenSaverInfo {  // the extension's reply record, as the library lays it out
  unsigned long window;
  int state;
  int kind;
  unsigned long til_or_since;
  // Milliseconds since the last input, and the only member read here. The others must keep their
  // types and order so that this one sits at the library's offset.
  unsigned long idle;
  unsigned long event_mask;
};
struct X11Idle {
  using OpenDisplay = void* (*)(const char*);
  using DefaultRoot = unsigned long (*)(void*);
  using AllocInfo = ScreenSaverInfo* (*)();
  using QueryInfo = int (*)(void*, unsigned long, ScreenSaverInfo*);
  using Free = int (*)(void*);
  OpenDisplay open_display = nullptr;
  DefaultRoot default_root = nullptr;
  AllocInfo alloc_info = nullptr;
  QueryInfo query_info = nullptr;
  Free x_free = nullptr;
  // The display and its name are shared by all callers and touched only under mu; the function
  // pointers do not change after loading.
  void* display = nullptr;
  std::string display_name;
  std::mutex mu;
};

X11Idle* load_x11_idle() {
  // The static initialiser runs once even when threads race, and its failure is remembered too:
  // libraries installed later are not noticed until a restart. The library handles stay open
  // because the function pointers need them.
  static X11Idle* loaded = []() -> X11Idle* {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xss = ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!x11 || !xss) return nullptr;
    auto* f = new X11Idle;
    f->open_display = reinterpret_cast<X11Idle::OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    f->default_root = reinterpret_cast<X11Idle::DefaultRoot>(::dlsym(x11, "XDefaultRootWindow"));
    f->x_free = reinterpret_cast<X11Idle::Free>(::dlsym(x11, "XFree"));
    f->alloc_info = reinterpret_cast<X11Idle::AllocInfo>(::dlsym(xss, "XScreenSaverAllocInfo"));
    f->query_info = reinterpret_cast<X11Idle::QueryInfo>(::dlsym(xss, "XScreenSaverQueryInfo"));
    // Either all five functions are bound or the reading is unavailable, so x11_idle_ms calls them
    // without testing each one.
    if (!f->open_display || !f->default_root || !f->x_free || !f->alloc_info || !f->query_info) return nullptr;
    return f;
  }();
  return loaded;
}

}  // namespace

std::optional<std::uint64_t> x11_idle_ms() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  X11Idle* x = load_x11_idle();
  if (!x) return std::nullopt;
  // Held until return, so threads take turns on the one display connection.
  std::lock_guard lk(x->mu);
  // One connection, kept for the process; opened again only if $DISPLAY changes.
  if (!x->display || x->display_name != name) {
    x->display = x->open_display(name);
    // Remembered even when the open failed; the null display makes the next call try again.
    x->display_name = name;
  }
  if (!x->display) return std::nullopt;
  ScreenSaverInfo* info = x->alloc_info();
  if (!info) return std::nullopt;
  std::optional<std::uint64_t> out;
  // A zero answer leaves the result empty but still falls through, so the record is freed either
  // way.
  if (x->query_info(x->display, x->default_root(x->display), info)) out = info->idle;
  x->x_free(info);
  return out;
}

SystemSignals read_system_signals(const SystemRoots& roots) {
  SystemSignals out;
  // Battery: the first readable battery among the power supplies.
  std::error_code ec;
  std::vector<std::filesystem::path> supplies;
  for (std::filesystem::directory_iterator it(roots.sys / "class" / "power_supply", ec), end; !ec && it != end;
       it.increment(ec))
    supplies.push_back(it->path());
  // Directory order is unspecified; sorting makes the choice repeatable, with BAT0 tried before
  // BAT1.
  std::sort(supplies.begin(), supplies.end());
  for (const auto& s : supplies) {
    auto type = read_file(s / "type");
    // The kernel ends these texts with a newline, so they are trimmed before comparing or parsing.
    if (!type || trim_copy(*type) != "Battery") continue;
    auto status = read_file(s / "status");
    if (!status) continue;
    std::optional<float> charge;
    if (auto cap = read_file(s / "capacity")) {
      // capacity is a whole percentage: "87" becomes 0.87.
      if (auto v = parse_i64_decimal(trim_copy(*cap))) charge = static_cast<float>(*v) / 100.0f;
    }
    if (!charge) {
      auto now = read_file(s / "energy_now"), full = read_file(s / "energy_full");
      // Both values are read again so that the ratio never mixes energy with charge units. A now
      // of 30000000 against a full of 40000000 gives 0.75.
      if (!now || !full) now = read_file(s / "charge_now"), full = read_file(s / "charge_full");
      if (now && full) {
        auto n = parse_i64_decimal(trim_copy(*now)), f = parse_i64_decimal(trim_copy(*full));
        if (n && f && *f > 0) charge = static_cast<float>(static_cast<double>(*n) / static_cast<double>(*f));
      }
    }
    // A battery with no usable charge figure is passed over for the next one; if none qualifies,
    // the battery fields keep their defaults.
    if (!charge) continue;
    // Any status but "Discharging" counts as mains power, "Full" and "Not charging" included.
    out.battery.state = trim_copy(*status) == "Discharging" ? PowerState::OnBattery : PowerState::OnAC;
    out.battery.state_of_charge = charge;
    break;
  }
  // Idle: whole seconds since the last input, when the desktop can tell.
  if (roots.idle_ms) {
    // Integer division drops the remainder: 1999 ms is 1 second.
    if (auto ms = roots.idle_ms()) out.idle.idle_seconds = *ms / 1000;
  }
  out.thermal = ThermalState::Unknown;
  double load = 0;
  if (auto la = read_file(roots.proc / "loadavg")) {
    std::istringstream in(*la);
    in >> load;
    if (!in) load = 0;
  }
  if (load > 0) {
    double n = static_cast<double>(logical_cpus(roots.proc));
    // Load per logical CPU, capped at 4: a load of 6 on 8 CPUs gives 0.75, and 40 on 8 would be 5
    // but reports 4.
    out.cpu_load.one_min_normalized = static_cast<float>(std::min(load / n, 4.0));
  } else {
    // Without a positive load average the figure comes from the CPU counters instead, and then
    // cannot exceed 1.
    auto a = read_cpu_times(roots.proc), b = read_cpu_times(roots.proc);
    out.cpu_load.one_min_normalized = std::clamp(usage_percent(a, b) / 100.0f, 0.0f, 1.0f);
  }
  return out;
}

SystemSignals read_system_signals() { return read_system_signals(real_system_roots()); }

std::string write_system_signals(const SystemSignals& s) {
  // Both name tables are indexed by enum value, so a change to either enum's order must be
  // repeated here.
  static constexpr const char* kPower[] = {"OnAC", "OnBattery", "Unknown"};
  static constexpr const char* kThermal[] = {"Nominal", "Fair", "Serious", "Critical", "Unknown"};
  return fmt::format(
      "{{\"battery\":{{\"state\":\"{}\",\"state_of_charge\":{}}},\"idle\":{{\"idle_seconds\":{}}},"
      "\"thermal\":\"{}\",\"cpu_load\":{{\"one_min_normalized\":{}}}}}",
      kPower[static_cast<int>(s.battery.state)], opt_f32(s.battery.state_of_charge),
      s.idle.idle_seconds ? std::to_string(*s.idle.idle_seconds) : std::string("null"),
      kThermal[static_cast<int>(s.thermal)], opt_f32(s.cpu_load.one_min_normalized));
}

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // All three octal digits must be present; a backslash too near the end, or before other
    // characters, is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      // A space in a mount path is listed as \040, which gives 0 * 64 + 4 * 8 + 0 = 32.
      const int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits can reach 511, as in \777; what does not fit a byte stays literal text.
      if (v <= 0xff) {
        out += static_cast<char>(v);
        // Skips the three digits; the loop's own step passes the backslash.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The longest mount that contains the home directory wins: for /home/u with mounts / and /home,
// that is /home. Without a home or a match there is no disk entry.
std::optional<MountEntry> find_home_disk(const std::vector<MountEntry>& mounts, const std::optional<std::string>& home) {
  const MountEntry* best = nullptr;
  if (home) {
    for (const auto& m : mounts)
      if (is_leading_path(m.mount, *home) && (!best || m.mount.size() > best->mount.size())) best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

SystemInfo gather_system_info(const SystemRoots& roots, StorePool& p, const std::filesystem::path& dir,
                              const std::optional<std::string>& home) {
  SystemInfo out;
  if (auto mi = read_file(roots.proc / "meminfo")) {
    std::istringstream in(*mi);
    std::string key;
    std::uint64_t kb = 0, total = 0, avail = 0;
    std::string unit;
    while (in >> key >> kb) {
      // Swallows the "kB" and the line end so that the next read starts at a key; lines without a
      // unit leave this text empty.
      std::getline(in, unit);
      if (key == "MemTotal:") total = kb * 1024;
      if (key == "MemAvailable:") avail = kb * 1024;
    }
    out.memory.total_bytes = total;
    // Used means not available, so reclaimable cache is not counted as used. If MemAvailable was
    // not found, the whole total reads as used.
    out.memory.used_bytes = total >= avail ? total - avail : 0;
  }
  auto a = read_cpu_times(roots.proc);
  // The counters need time to advance between the samples. This wait blocks the thread, one reason
  // read_system_info runs the gathering as a blocking task.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  out.cpu_percent = usage_percent(a, read_cpu_times(roots.proc));
  if (auto up = read_file(roots.proc / "uptime")) {
    std::istringstream in(*up);
    double secs = 0;
    if (in >> secs && secs > 0) out.uptime_secs = static_cast<std::uint64_t>(secs);
  }
  auto ostype = read_file(roots.proc / "sys" / "kernel" / "ostype");
  if (ostype) {
    auto rel = read_file(roots.proc / "sys" / "kernel" / "osrelease");
    // Kernel texts are bytes; the record travels as JSON, which needs UTF-8.
    out.os_label = text::lossy_utf8(trim_copy(*ostype) + " " + (rel ? trim_copy(*rel) : std::string("?")));
  }
  std::vector<MountEntry> mounts;
  if (auto m = read_file(roots.proc / "self" / "mounts")) {
    std::istringstream in(*m);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string dev, mnt, fs;
      // Fields are split first and unescaped after, since a decoded space would cut the path in
      // two. UTF-8 repair comes last because an escape may decode to any byte.
      if (f >> dev >> mnt >> fs) mounts.push_back({text::lossy_utf8(unescape_mount_field(mnt)), text::lossy_utf8(fs)});
    }
  }
  if (auto disk = find_home_disk(mounts, home)) {
    DiskInfo d{disk->mount, 0, 0, disk->file_system};
    if (roots.statvfs) {
      // If the size query fails, the disk is still reported, with both sizes 0.
      if (auto sv = roots.statvfs(disk->mount)) {
        d.available_bytes = sv->first;
        d.total_bytes = sv->second;
      }
    }
    out.disk = d;
  }
  // Sizes cover the main database files only; pages still in a -wal file are not included.
  out.halm.docs_db_bytes = file_len(dir / "docs.sqlite3");
  out.halm.mail_db_bytes = file_len(dir / "mail.sqlite3");
  out.halm.photos_db_bytes = file_len(dir / "photos.sqlite3");
  out.halm.index_db_bytes = file_len(dir / "index.sqlite3");
  out.halm.doc_chunk_count = count_rows(p, Domain::Docs, "SELECT COUNT(*) FROM doc_chunks");
  out.halm.doc_vec_count = count_rows(p, Domain::Docs, "SELECT COUNT(*) FROM doc_vec");
  out.halm.mail_chunk_count = count_rows(p, Domain::Mail, "SELECT COUNT(*) FROM mail_chunks");
  out.halm.photo_count = count_rows(p, Domain::Photos, "SELECT COUNT(*) FROM photos");
  return out;
}

std::string write_system_info(const SystemInfo& s) {
  std::string disk = "null";
  if (s.disk)
    disk = fmt::format("{{\"mount\":{},\"total_bytes\":{},\"available_bytes\":{},\"file_system\":{}}}",
                       wire::json_string(s.disk->mount), s.disk->total_bytes, s.disk->available_bytes,
                       wire::json_string(s.disk->file_system));
  const auto& h = s.halm;
  return fmt::format(
      "{{\"disk\":{},\"memory\":{{\"total_bytes\":{},\"used_bytes\":{}}},\"cpu_percent\":{},\"uptime_secs\":{},"
      "\"os_label\":{},\"halm\":{{\"docs_db_bytes\":{},\"mail_db_bytes\":{},\"photos_db_bytes\":{},"
      "\"index_db_bytes\":{},\"doc_chunk_count\":{},\"doc_vec_count\":{},\"mail_chunk_count\":{},"
      "\"photo_count\":{}}}}}",
      disk, s.memory.total_bytes, s.memory.used_bytes, opt_f32(s.cpu_percent), s.uptime_secs,
      s.os_label ? wire::json_string(*s.os_label) : std::string("null"), h.docs_db_bytes, h.mail_db_bytes,
      h.photos_db_bytes, h.index_db_bytes, h.doc_chunk_count, h.doc_vec_count, h.mail_chunk_count, h.photo_count);
}

std::expected<SystemInfo, std::string> read_system_info(StorePool& p, const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::unexpected(std::string("app_data_dir: ") + kNoAppDataDir);
  auto home = platform_dirs::home_dir();
  std::optional<std::string> home_text;
  // Repaired the same way as the mount paths, so the prefix comparison in find_home_disk sees both
  // in one form.
  if (home) home_text = text::lossy_utf8(home->string());
  auto r = runtime::run_blocking(
      [&p, d = *dir, home_text] { return gather_system_info(real_system_roots(), p, d, home_text); });
  if (!r) return std::unexpected("system_info join: " + r.error().what.value_or("task failed"));
  return std::move(*r);
}

}  // namespace halm::storage
