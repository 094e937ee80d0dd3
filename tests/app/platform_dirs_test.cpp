#include "app/platform_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_test_util.h"

namespace halm::platform_dirs {
namespace {

using halm::testing::map_env;
using halm::testing::TempDir;
namespace fs = std::filesystem;

TEST(PlatformDirs, AppDataDirFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/ann"}}, fs::path("/x/data/app.halm.editor")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}}, fs::path("/home/ann/.local/share/app.halm.editor")},
      {{{"HOME", "/home/ann"}, {"HALM_APP_DIR", "dev2"}}, fs::path("/home/ann/.local/share/dev2")},
      {{{"HOME", "/home/ann"}, {"HALM_APP_DIR", "../up"}}, fs::path("/home/ann/.local/share/app.halm.editor")},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = map_env(c.env);
    EXPECT_EQ(app_data_dir(env), c.want);
    EXPECT_EQ(app_data_root(env), c.want);
  }
}

TEST(PlatformDirs, HomeAndSiblingHome) {
  EXPECT_EQ(home_dir(map_env({{"HOME", "/home/ann"}})), fs::path("/home/ann"));
  EXPECT_EQ(home_dir(map_env({}), fs::path("/fallback")), fs::path("/fallback"));
  EXPECT_EQ(home_dir(map_env({})), std::nullopt);
  EXPECT_EQ(zanu_home(map_env({{"ZANU_HOME", "rel/z"}, {"HOME", "/home/ann"}})), fs::path("rel/z"));
  EXPECT_EQ(zanu_home(map_env({{"ZANU_HOME", ""}, {"HOME", "/home/ann"}})), fs::path("/home/ann/.zanu"));
  EXPECT_EQ(model_cache_dir(map_env({{"HOME", "/home/ann"}})), fs::path("/home/ann/.cache/halm"));
  EXPECT_EQ(platform_home_dir_text(map_env({{"HOME", "/home/\xFF"}})), "/home/\xEF\xBF\xBD");
  // Without $HOME the account's entry in the password database answers.
  EXPECT_EQ(platform_home_dir_text(map_env({})).has_value(), user_profile_dir().has_value());
}

TEST(PlatformDirs, WebviewDirAndNoteOnlyForSeparateProfile) {
  auto dev = map_env({{"HOME", "/home/ann"}, {"HALM_APP_DIR", "dev2"}});
  EXPECT_EQ(webview_data_dir(dev), fs::path("/home/ann/.local/share/dev2/webview"));
  auto note = profile_override_note(dev);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("[halm:window] HALM_APP_DIR=dev2: webview storage at /home/ann/.local/share/dev2/webview. "
                                "Data root, SQLite domains"));
  EXPECT_NE(note->find("the projects root (~/Halm Projects (dev2), #2564)"), std::string::npos);
  EXPECT_TRUE(note->ends_with("the bundle identifier — docs/runbooks/instances.md"));

  auto no_base = map_env({{"HALM_APP_DIR", "dev2"}});
  EXPECT_NE(profile_override_note(no_base)->find("dev2: <app data root unavailable>. Data root"), std::string::npos);

  for (auto name : {"", "app.halm.editor", " / "}) {
    auto env = map_env({{"HOME", "/home/ann"}, {"HALM_APP_DIR", name}});
    EXPECT_EQ(webview_data_dir(env), std::nullopt) << name;
    EXPECT_EQ(profile_override_note(env), std::nullopt) << name;
  }
}

TEST(PlatformDirs, CreatedFoldersArePrivate) {
  TempDir tmp;
  auto env = map_env({{"XDG_DATA_HOME", (tmp.path() / "share").string()}, {"HALM_APP_DIR", "dev"}});
  auto sub = app_data_subdir("mcp-servers/memory", env);
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, tmp.path() / "share/dev/mcp-servers/memory");
  for (auto p : {tmp.path() / "share", tmp.path() / "share/dev", *sub}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // An existing data folder is narrowed.
  ::chmod((tmp.path() / "share/dev").c_str(), 0755);
  EXPECT_EQ(ensure_app_data_dir(env), tmp.path() / "share/dev");
  struct stat st {};
  ::stat((tmp.path() / "share/dev").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that cannot be made is still named; the caller's file operation fails later.
  std::ofstream(tmp.path() / "share/dev/blocker") << "x";
  EXPECT_EQ(app_data_subdir("blocker/inner", env), tmp.path() / "share/dev/blocker/inner");
  EXPECT_EQ(app_data_subdir("x", map_env({})), std::nullopt);
}

TEST(DaemonUrl, NormaliseAndSync) {
  auto no_env = map_env({});
  const std::pair<const char*, std::optional<std::string>> norm[] = {
      {"http://127.0.0.1:9000///", "http://127.0.0.1:9000"},
      {"  https://example.com/api/  ", "https://example.com/api"},
      {"HTTPS://Host", "HTTPS://Host"},
      {"ftp://localhost", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"localhost:8443", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : norm) EXPECT_EQ(normalize_daemon_url(in), want) << in;

  EXPECT_EQ(zanu_local_url_sync(std::string("http://127.0.0.1:9000///"), no_env), std::nullopt);
  EXPECT_EQ(zanu_local_url(no_env), "http://127.0.0.1:9000");
  // The environment override wins and is what the sync answers.
  auto env = map_env({{"ZANU_LOCAL_URL", " http://10.0.0.5:1234/ "}});
  EXPECT_EQ(zanu_local_url_sync(std::string("http://127.0.0.1:9000"), env), "http://10.0.0.5:1234");
  EXPECT_EQ(zanu_local_url(env), "http://10.0.0.5:1234");
  // An invalid override is ignored.
  EXPECT_EQ(zanu_local_url(map_env({{"ZANU_LOCAL_URL", "ftp://x"}})), "http://127.0.0.1:9000");
  for (std::optional<std::string> clear : {std::optional<std::string>("ftp://localhost"), std::optional<std::string>("https://"),
                                           std::optional<std::string>()}) {
    zanu_local_url_sync(std::string("http://127.0.0.1:9000"), no_env);
    EXPECT_EQ(zanu_local_url_sync(clear, no_env), std::nullopt);
    EXPECT_EQ(zanu_local_url(no_env), kDefaultDaemonUrl);
  }
}

TEST(DaemonUrl, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"http://[::1]:8443/", true},
      {"http://LOCALHOST/", true},
      {"https://127.0.0.1:8443/x", true},
      {"https://127.255.3.4", true},
      {"http://user:pw@localhost:1/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://127.example.com/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://0127.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://localhost.evil.com/", false},
      {"http://evil.com@/", false},
      {"http://[::2]/", false},
      {"mailto:someone@localhost", false},
  };
  for (const auto& [url, want] : cases) {
    auto p = parse_url(url);
    EXPECT_EQ(p && is_loopback_host(*p), want) << url;
  }
}

TEST(DaemonUrl, LocalDaemonMatchesHostKindAndPort) {
  zanu_local_url_sync(std::nullopt, map_env({}));
  auto env = map_env({});
  EXPECT_TRUE(is_local_daemon_url("https://127.0.0.1:8443/v1/models", env));
  EXPECT_TRUE(is_local_daemon_url("http://[::1]:8443", env));
  EXPECT_FALSE(is_local_daemon_url("http://localhost", env));  // port 80 against 8443
  EXPECT_FALSE(is_local_daemon_url("https://localhost", env));
  EXPECT_FALSE(is_local_daemon_url("https://example.com:8443", env));
  EXPECT_FALSE(is_local_daemon_url("not a url", env));
  auto remote = map_env({{"ZANU_LOCAL_URL", "https://gpu.example.com:8443"}});
  EXPECT_FALSE(is_local_daemon_url("https://localhost:8443", remote));
  auto plain = map_env({{"ZANU_LOCAL_URL", "http://localhost"}});
  EXPECT_TRUE(is_local_daemon_url("ws://127.0.0.1/", plain));  // both default to 80
}

}  // namespace
}  // namespace halm::platform_dirs
