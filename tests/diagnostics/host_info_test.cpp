// The reporting machine: host id against sha256sum, the environment's user,
// memory and version forms, and the per-install delivery secret.
#include "diagnostics/host_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "diagnostics/diag_test_util.h"

namespace halm::diagnostics::bug_report {
namespace {

EnvFn env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HostInfo, HostIdsAreTheFirstEightBytesOfTheDigest) {
  struct Case {
    std::string host, user;
  };
  const Case cases[] = {{"build-box", "alice"}, {"unknown-host", "unknown-user"}, {"h", ""}, {"hôte", "ünï"}};
  for (const auto& c : cases) {
    const std::string want = halm::testing::sha256sum_of("halm-host-v1:" + c.host + ":" + c.user).substr(0, 16);
    EXPECT_EQ(host_id_for(c.host, c.user), want) << c.host << "/" << c.user;
  }
}

TEST(HostInfo, TheUserComesFromUserThenUsername) {
  EXPECT_EQ(report_user_name(env_of({{"USER", "u"}, {"USERNAME", "n"}})), "u");
  EXPECT_EQ(report_user_name(env_of({{"USERNAME", "n"}})), "n");
  EXPECT_EQ(report_user_name(env_of({})), "unknown-user");
  EXPECT_EQ(report_user_name(env_of({{"USER", ""}})), "");  // set but empty still counts
  EXPECT_EQ(build_sha(env_of({})), "unknown");
  EXPECT_EQ(build_sha(env_of({{"HALM_BUILD_SHA", ""}})), "");
  EXPECT_EQ(channel(env_of({})), "dev");
  EXPECT_EQ(channel(env_of({{"HALM_CHANNEL", "beta"}})), "beta");
}

TEST(HostInfo, MemoryAndVersionForms) {
  EXPECT_EQ(ram_gb_from_bytes((16ULL << 30) - 1), 15u);
  EXPECT_EQ(ram_gb_from_bytes(16ULL << 30), 16u);
  EXPECT_EQ(ram_gb_from_bytes(0), 0u);
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
  EXPECT_EQ(os_version_from(debian, "6.1.0-18-amd64\n"), "Debian GNU/Linux 12 (6.1.0-18-amd64)");
  EXPECT_EQ(os_version_from("NAME=Arch\n", "6.9"), "Arch (6.9)");
  EXPECT_EQ(os_version_from("", "6.9"), "Linux (6.9)");
  EXPECT_EQ(os_version_from(debian, ""), "Debian GNU/Linux 12");
  EXPECT_EQ(os_version_from("", ""), "unknown");
}

TEST(HostInfo, TheRunningMachine) {
  auto h = host_info();
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.arch, "x86_64");
  EXPECT_GT(h.ram_gb, 0u);
  EXPECT_EQ(h.disk_free_gb, 0u);
  EXPECT_EQ(h.host_id, host_id());
  EXPECT_EQ(h.host_id.size(), 16u);
  EXPECT_NE(h.os_version, "unknown");
  EXPECT_EQ(host_info_json(HostInfo{"linux", "v", "x86_64", 15, 0, "00ff"}),
            R"({"os":"linux","os_version":"v","arch":"x86_64","ram_gb":15,"disk_free_gb":0,"host_id":"00ff"})");
}

TEST(HostInfo, TheDeliverySecretIsRandomPrivateAndMadeOnce) {
  testing::Stores s;  // only for its temp folder
  const auto dir = s.dir / "profile";
  auto a = install_secret(dir);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "report-credential").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(install_secret(dir), a);  // read back, not made again

  // Widened by hand: kept, and owner-only again.
  ASSERT_EQ(::chmod((dir / "report-credential").c_str(), 0644), 0);
  EXPECT_EQ(install_secret(dir), a);
  ASSERT_EQ(::stat((dir / "report-credential").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A damaged file is replaced by a new secret; another install has its own.
  std::ofstream(dir / "report-credential") << "not a secret";
  auto b = install_secret(dir);
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  EXPECT_EQ(b->size(), 64u);
  EXPECT_NE(install_secret(s.dir / "other"), b);
}

}  // namespace
}  // namespace halm::diagnostics::bug_report
