/*
 * Checks how system signals and the system record are derived from kernel text files, using small
 * proc and sys trees written into temp folders. The fixture roots replace the real folders and the
 * disk size call, so expected values don't depend on the machine; the X server test is the
 * exception and starts its own Xvfb. Results are mostly compared after being written as JSON,
 * which also fixes key names, null handling and text encoding.
 */
#include <gtest/gtest.h>

#include "support/xvfb.h"

#include <fstream>

#include "common/wire.h"
#include "storage/system_info.h"
#include "storage_test_util.h"

using namespace halm::storage;
namespace sql = halm::sql;

namespace {

// Binary mode keeps the bytes as given, including those that aren't UTF-8. The stream is a
// temporary, so the file is flushed and closed before the call returns.
void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

SystemRoots fixture_roots(const halm::test::TempDir& d) {
  SystemRoots r;
  r.proc = d.path() / "proc";
  r.sys = d.path() / "sys";
  // The pair is available bytes, then total bytes. Only /home gets an answer, so a test that
  // expects a disk must give a home path whose mount is /home.
  r.statvfs = [](const std::filesystem::path& m) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (m == "/home") return std::pair<std::uint64_t, std::uint64_t>{100, 400};
    return std::nullopt;
  };
  return r;
}

TEST(SystemSignals, BatteryStatesFromPowerSupplies) {
  struct Case {
    const char* name;
    const char* status;   // nullptr: no battery at all
    const char* capacity;
    const char* want_json;
  };
  const Case cases[] = {
      {"no battery", nullptr, nullptr, "{\"state\":\"Unknown\",\"state_of_charge\":null}"},
      {"mains, full", "Full", "100", "{\"state\":\"OnAC\",\"state_of_charge\":1.0}"},
      {"mains, charging", "Charging", "40", "{\"state\":\"OnAC\",\"state_of_charge\":0.4}"},
      {"unplugged", "Discharging", "55", "{\"state\":\"OnBattery\",\"state_of_charge\":0.55}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halm::test::TempDir d;
    // The mains supply is online in all cases, including the discharging one. The battery's own
    // status therefore decides the state, and without a battery it stays Unknown although mains
    // power is present.
    put(d.path() / "sys/class/power_supply/AC/type", "Mains\n");
    put(d.path() / "sys/class/power_supply/AC/online", "1\n");
    if (c.status) {
      put(d.path() / "sys/class/power_supply/BAT0/type", "Battery\n");
      put(d.path() / "sys/class/power_supply/BAT0/status", std::string(c.status) + "\n");
      put(d.path() / "sys/class/power_supply/BAT0/capacity", std::string(c.capacity) + "\n");
    }
    auto json = write_system_signals(read_system_signals(fixture_roots(d)));
    // Cutting the text just before the idle key leaves only the battery object to compare.
    EXPECT_EQ(json.substr(0, json.find(",\"idle\"")), std::string("{\"battery\":") + c.want_json);
    EXPECT_NE(json.find("\"thermal\":\"Unknown\""), std::string::npos);
  }
}

TEST(SystemSignals, IdleIsWholeSecondsSinceTheLastInput) {
  struct Case {
    std::optional<std::uint64_t> idle_ms;
    const char* want;
  } cases[] = {{61999, "{\"idle_seconds\":61}"}, {999, "{\"idle_seconds\":0}"}, {std::nullopt, "{\"idle_seconds\":null}"}};
  // Milliseconds are cut down to whole seconds, not rounded: 61999 gives 61 and 999 gives 0. A
  // missing reading becomes null, which keeps it apart from 0.
  for (const auto& c : cases) {
    halm::test::TempDir d;
    auto roots = fixture_roots(d);
    roots.idle_ms = [&] { return c.idle_ms; };
    auto json = write_system_signals(read_system_signals(roots));
    EXPECT_NE(json.find(std::string("\"idle\":") + c.want), std::string::npos) << json;
  }
}

TEST(SystemSignals, IdleComesFromTheXServer) {
  halm::testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  const char* old = std::getenv("DISPLAY");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is changed.
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto idle = x11_idle_ms();
  ::unsetenv("DISPLAY");
  auto none = x11_idle_ms();
  // DISPLAY is restored before the assertions, since a failed ASSERT leaves the test at once and
  // later tests would inherit the change. If it wasn't set at the start, it stays unset.
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_TRUE(idle.has_value());
  EXPECT_LT(*idle, 600000u);  // a server that just started has seen no input for less than its age
  EXPECT_FALSE(none.has_value());
}

TEST(SystemSignals, LoadIsNormalisedByProcessorsAndCapped) {
  struct Case {
    const char* loadavg;
    int cpus;
    float want;
  };
  // The one-minute load is divided by the processor count: 12.00 over 2 is 6, which is capped at
  // 4, and 1.00 over 4 is 0.25.
  const Case cases[] = {{"12.00 3.00 1.00 1/100 42\n", 2, 4.0f}, {"1.00 0.5 0.1 1/1 1\n", 4, 0.25f},
                        {"0.00 0.00 0.00 1/1 1\n", 2, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loadavg);
    halm::test::TempDir d;
    put(d.path() / "proc/loadavg", c.loadavg);
    // The first line is the total over all processors and must not be counted as one. With four
    // processors, counting it would give 1.00 / 5 = 0.2 where 0.25 is expected.
    std::string stat = "cpu  100 0 100 800 0 0 0 0 0 0\n";
    for (int i = 0; i < c.cpus; ++i) stat += "cpu" + std::to_string(i) + " 50 0 50 400 0 0 0 0 0 0\n";
    put(d.path() / "proc/stat", stat + "intr 0\n");
    auto s = read_system_signals(fixture_roots(d));
    ASSERT_TRUE(s.cpu_load.one_min_normalized.has_value());
    EXPECT_FLOAT_EQ(*s.cpu_load.one_min_normalized, c.want);
    EXPECT_EQ(s.battery.state, PowerState::Unknown);
    EXPECT_FALSE(s.idle.idle_seconds.has_value());
  }
}

TEST(SystemInfo, HomeDiskIsTheLongestMountOverTheHomePath) {
  // A mount matches on whole path components: /ho begins the text /home/ann but isn't a folder
  // above it. Among the real matches the longest wins, whatever the order of the list.
  const std::vector<MountEntry> mounts = {
      {"/", "ext4"}, {"/home", "xfs"}, {"/home/ann/media", "ntfs"}, {"/ho", "tmpfs"}, {"/homework", "btrfs"}};
  EXPECT_EQ(find_home_disk(mounts, "/home/ann")->mount, "/home");
  EXPECT_EQ(find_home_disk(mounts, "/home/ann/media/x")->mount, "/home/ann/media");
  EXPECT_EQ(find_home_disk(mounts, "/srv")->mount, "/");
  // Without a home path, or with no mount above it, there is no disk; no other mount is picked in
  // its place.
  EXPECT_FALSE(find_home_disk(mounts, std::nullopt));
  EXPECT_FALSE(find_home_disk({{"/data", "ext4"}}, "/home/ann"));
}

TEST(SystemInfo, MountFieldsDecodeTheKernelsOctalEscapes) {
  struct Case {
    std::string field, want;
  } cases[] = {
      {"/home", "/home"},
      {"/media/my\\040disk", "/media/my disk"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/trailing\\04", "/trailing\\04"},  // too short to be an escape
      {"/not\\08x", "/not\\08x"},          // 8 is no octal digit
      {"/\\777", "/\\777"},                // above one byte: kept as written
  };
  // An escape is a backslash and three octal digits that fit in one byte. So \040 is 4 * 8 = 32, a
  // blank, while \777 would be 511 and stays as it is.
  for (const auto& c : cases) EXPECT_EQ(unescape_mount_field(c.field), c.want) << c.field;
  // A home folder on a mount whose path holds a blank is found.
  const std::vector<MountEntry> mounts = {{"/", "ext4"}, {unescape_mount_field("/media/my\\040disk"), "xfs"}};
  EXPECT_EQ(find_home_disk(mounts, "/media/my disk/ann")->mount, "/media/my disk");
}

// A user's FUSE mount picks its own type name ("fuse." and any bytes), and the
// kernel texts are bytes too: the record must still be valid JSON.
TEST(SystemInfo, KernelTextsThatAreNotUtf8StayValidJson) {
  // This is U+FFFD, the replacement character, in UTF-8. The two stray bytes FF FE give two of
  // them, and a lead byte C3 with nothing after it gives one.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string fs_type, ostype, want_fs, want_os;
  } cases[] = {
      {"xfs", "Linux", "xfs", "Linux 6.1.0-test"},
      {"fuse.\xFF\xFE", "Linux", "fuse." + fffd + fffd, "Linux 6.1.0-test"},
      {"fuse.caf\xC3", "Lin\x80ux", "fuse.caf" + fffd, "Lin" + fffd + "ux 6.1.0-test"},
  };
  for (const auto& c : cases) {
    halm::test::TempDir d;
    put(d.path() / "proc/meminfo", "MemTotal: 8000 kB\nMemAvailable: 3000 kB\n");
    put(d.path() / "proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    put(d.path() / "proc/sys/kernel/ostype", c.ostype + "\n");
    put(d.path() / "proc/sys/kernel/osrelease", "6.1.0-test\n");
    put(d.path() / "proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\nann /home " + c.fs_type + " rw 0 0\n");
    // A pool without stores is enough here, since only the disk and system label are checked.
    StorePool empty;
    auto v = halm::wire::parse(write_system_info(gather_system_info(fixture_roots(d), empty, d.path(), std::string("/home/ann"))));
    ASSERT_TRUE(v) << c.fs_type;
    EXPECT_EQ(v->find("disk")->find("file_system")->str(), c.want_fs) << c.fs_type;
    EXPECT_EQ(v->find("os_label")->str(), c.want_os) << c.ostype;
  }
}

TEST(SystemInfo, GatheredFromFixtureFoldersAndStores) {
  halm::test::OpenStores s;
  halm::test::TempDir d;
  put(d.path() / "proc/meminfo", "MemTotal:        8000 kB\nMemFree:  100 kB\nMemAvailable:    3000 kB\n");
  put(d.path() / "proc/uptime", "12345.67 999.00\n");
  put(d.path() / "proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  put(d.path() / "proc/sys/kernel/ostype", "Linux\n");
  put(d.path() / "proc/sys/kernel/osrelease", "6.1.0-test\n");
  put(d.path() / "proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /home xfs rw 0 0\n");
  ASSERT_TRUE(s.pool.with_conn(Domain::Docs, [](sql::Db& db) -> StorageResult<void> {
    // Rows 0 to 2 carry a deleted_at, yet the count expected below is 10, so doc_chunk_count
    // includes deleted chunks.
    for (int i = 0; i < 10; ++i)
      HALM_TRY(db.execute("INSERT INTO doc_chunks (doc_id, chunk_idx, text, added_at, deleted_at)"
                               " VALUES ('d', ?1, 't', 1, ?2)",
                               std::int64_t{i}, i < 3 ? std::optional<std::int64_t>{9} : std::nullopt));
    return {};
  }));
  auto info = gather_system_info(fixture_roots(d), s.pool, s.dir.path(), std::string("/home/ann"));
  auto v = halm::wire::parse(write_system_info(info)).value();
  const auto& o = v.obj();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.first);
  // The keys are collected in written order, so this checks their sequence too.
  EXPECT_EQ(keys, (std::vector<std::string>{"disk", "memory", "cpu_percent", "uptime_secs", "os_label", "halm"}));
  EXPECT_EQ(halm::wire::write_compact(*v.find("disk")),
            "{\"mount\":\"/home\",\"total_bytes\":400,\"available_bytes\":100,\"file_system\":\"xfs\"}");
  // Used memory is MemTotal minus MemAvailable, not minus MemFree: 8000 - 3000 = 5000 kB, times
  // 1024 is 5120000 bytes.
  EXPECT_EQ(halm::wire::write_compact(*v.find("memory")), "{\"total_bytes\":8192000,\"used_bytes\":5120000}");
  // The fraction of the uptime is dropped.
  EXPECT_EQ(std::get<std::int64_t>(v.find("uptime_secs")->v), 12345);
  EXPECT_EQ(v.find("os_label")->str(), "Linux 6.1.0-test");
  const auto* h = v.find("halm");
  EXPECT_EQ(std::get<std::int64_t>(h->find("doc_chunk_count")->v), 10);
  EXPECT_EQ(std::get<std::int64_t>(h->find("mail_chunk_count")->v), 0);
  EXPECT_GT(std::get<std::int64_t>(h->find("docs_db_bytes")->v), 0);

  // Before start-up every count is 0 and the record is still written.
  StorePool empty;
  auto bare = gather_system_info(fixture_roots(d), empty, d.path(), std::nullopt);
  EXPECT_EQ(bare.halm.doc_chunk_count, 0u);
  // No home path was passed, so the disk is left out even though the mounts file is there.
  EXPECT_FALSE(bare.disk.has_value());
  // Unlike missing stores, a missing app data folder makes the whole read fail.
  EXPECT_EQ(read_system_info(empty, std::nullopt).error(),
            "app_data_dir: app data dir unavailable: no HOME / APPDATA / XDG_DATA_HOME in the environment");
}

}  // namespace
