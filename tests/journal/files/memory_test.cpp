/*
 * Checks a store of Markdown notes through its free functions: the file name rule, previews, the
 * listing, read, write, append and remove, plus the installation of a server script. Tests that
 * touch the disk build a TempEnv first and pass its env(), so paths resolve below a temporary
 * folder. Files are planted or read back directly in places, which checks the bytes on disk apart
 * from the functions under test. An environment without HOME covers the case where no data
 * directory can be found.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "journal/files/memory.h"
#include "test_env.h"

namespace mem = halm::journal::files::memory;
using halm::journal::testing::read_file;
using halm::journal::testing::write_file;
using halm::journal::testing::TempEnv;

TEST(Memory, FileNameRule) {
  // The limit counts the suffix: 125 letters plus ".md" make 128 bytes and pass, while 126 make
  // 129 and fail.
  const std::string ok128 = std::string(125, 'a') + ".md";
  EXPECT_TRUE(mem::validate_memory_filename(ok128).has_value());
  EXPECT_TRUE(mem::validate_memory_filename("MEMORY.md").has_value());
  EXPECT_TRUE(mem::validate_memory_filename("a-b_C9.md").has_value());
  // Some rows also fix the order of the checks: 129 letters without a suffix are reported as too
  // long, not as lacking .md. The NUL row needs the explicit length 5, because a plain literal
  // would end at the NUL and test only "a".
  const std::pair<std::string, std::string> bad[] = {
      {"", "empty memory filename"},
      {std::string(126, 'a') + ".md", "memory filename too long"},
      {std::string(129, 'a'), "memory filename too long"},
      {"md", "memory filename must end with .md"},
      {"notes.MD", "memory filename must end with .md"},
      {"notes.txt", "memory filename must end with .md"},
      {".md", "memory filename has no stem"},
      {"my notes.md", "invalid char in memory filename: ' '"},
      {"../x.md", "invalid char in memory filename: '.'"},
      {"a.b.md", "invalid char in memory filename: '.'"},
      {"caf\xC3\xA9.md", "invalid char in memory filename: '\xC3\xA9'"},
      {"a\\b.md", "invalid char in memory filename: '\\\\'"},
      {"e\xCC\x81.md", "invalid char in memory filename: '\\u{301}'"},
      {std::string("a\0.md", 5), "invalid char in memory filename: '\\0'"},
  };
  for (const auto& [name, err] : bad) EXPECT_EQ(mem::validate_memory_filename(name).error(), err) << name;
}

TEST(Memory, Preview) {
  // Leading hashes and white space are stripped in any mix, including the ideographic space. The
  // limit is 200 bytes, and the ellipsis appears only when something was cut.
  const std::pair<std::string, std::string> cases[] = {
      {"# Title\nbody", "Title\nbody"},
      {"##  \n\t# x", "x"},
      {"\xE3\x80\x80# spaced", "spaced"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(300, 'a'), std::string(200, 'a') + "\xE2\x80\xA6"},
      // Byte 200 falls inside "é": the preview stops before it.
      {std::string(199, 'a') + "\xC3\xA9" + "tail", std::string(199, 'a') + "\xE2\x80\xA6"},
      {"#", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mem::make_preview(text), want);
}

TEST(Memory, ListOrderAndFilter) {
  TempEnv t;
  const auto dir = t.app_data() / "memory";
  for (const char* n : {"beta.md", "MEMORY.md", "Zeta.md", "alpha.md", "a.md", "notes.txt", "my notes.md", "x.MD"}) {
    write_file(dir / n, std::string("# ") + n);
  }
  write_file(dir / "broken.md", "\xFF\xFE");
  std::filesystem::create_directories(dir / "folder.md");
  // Names come in byte order, so "Zeta.md" precedes "a.md". Unreadable content and a directory
  // cost an entry its preview, not its place.
  const auto list = mem::list(t.env()).value();
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"MEMORY.md", "Zeta.md", "a.md", "alpha.md", "beta.md", "broken.md",
                                             "folder.md"}));
  EXPECT_EQ(list[1].preview, "Zeta.md");
  EXPECT_EQ(list[1].size, 9u);
  // Holds only for milliseconds; a time in seconds would be about a thousand times smaller.
  EXPECT_GT(list[1].mtime, 1'600'000'000'000u);
  EXPECT_EQ(list[5].preview, "");
  EXPECT_EQ(list[6].preview, "");
  struct stat folder_st{};
  ASSERT_EQ(::lstat((dir / "folder.md").c_str(), &folder_st), 0);
  EXPECT_EQ(list[6].size, static_cast<std::uint64_t>(folder_st.st_size));  // the listing's size, not 0
  EXPECT_EQ(mem::to_json({list[1]}), "[{\"name\":\"Zeta.md\",\"size\":9,\"mtime\":" + std::to_string(list[1].mtime) +
                                         ",\"preview\":\"Zeta.md\"}]");
  EXPECT_EQ(mem::list(TempEnv::no_home_env()).error(), "no HOME dir");
}

TEST(Memory, ReadWriteAppendDelete) {
  TempEnv t;
  const auto path = t.app_data() / "memory" / "user.md";
  EXPECT_EQ(mem::read("user.md", t.env()).value(), "");
  EXPECT_TRUE(mem::remove("user.md", t.env()).has_value());

  // Both arguments are bad here, and the name is the one reported.
  EXPECT_EQ(mem::append("bad name.md", "x\ny", t.env()).error(), "invalid char in memory filename: ' '");
  EXPECT_EQ(mem::append("user.md", "x\ry", t.env()).error(), "memory line must not contain newlines");
  // An empty line is still a line and leaves a bare newline in the file.
  mem::append("user.md", "", t.env()).value();
  mem::append("user.md", "likes tea", t.env()).value();
  EXPECT_EQ(mem::read("user.md", t.env()).value(), "\nlikes tea\n");

  mem::write("user.md", "# User\n", t.env()).value();
  EXPECT_EQ(read_file(path), "# User\n");
  mem::remove("user.md", t.env()).value();
  EXPECT_FALSE(std::filesystem::exists(path));

  write_file(path, "\xC3");
  EXPECT_EQ(mem::read("user.md", t.env()).error(),
            "read " + path.string() + ": stream did not contain valid UTF-8");
}

TEST(Memory, ConcurrentAppendsAllLand) {
  TempEnv t;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // The worker number is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) mem::append("log.md", "w" + std::to_string(w) + "-" + std::to_string(i), t.env()).value();
    });
  }
  for (auto& th : threads) th.join();
  const auto text = mem::read("log.md", t.env()).value();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 50; ++i) {
      // The newline in the needle keeps "w1-1" from being found inside "w1-10".
      EXPECT_NE(text.find("w" + std::to_string(w) + "-" + std::to_string(i) + "\n"), std::string::npos);
    }
  }
}

TEST(Memory, ServerScriptInstall) {
  TempEnv t;
  EXPECT_EQ(mem::mcp_server_path(t.env()).value(), std::nullopt);
  const auto path = mem::mcp_install_server(t.env()).value();
  EXPECT_EQ(path, (t.app_data() / "mcp-servers/memory" / "index.ts").string());
  EXPECT_EQ(mem::mcp_server_path(t.env()).value(), path);
  const std::string source = read_file(std::filesystem::path(HALM_SOURCE_DIR) / "src/mcp/scripts/memory/index.ts");
  EXPECT_EQ(read_file(path), source);
  EXPECT_TRUE(source.starts_with("#!/usr/bin/env bun\n"));
  // Installing again must replace a changed script, not keep the file it finds.
  write_file(path, "stale");
  EXPECT_EQ(mem::mcp_install_server(t.env()).value(), path);
  EXPECT_EQ(read_file(path), source);
  EXPECT_EQ(mem::mcp_install_server(TempEnv::no_home_env()).error(), "no HOME dir");
}
