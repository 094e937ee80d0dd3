// Runs the real mailtally executable over list files made in a temp folder.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// What one run left behind: the exit code, or -1 if the process did not exit normally, the raw
// output, and one parsed JSON object per output line.
struct Outcome {
  int status;
  std::string out;
  std::vector<nlohmann::json> records;
};

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // folders. Anything left by an earlier process with the same id is removed before the folder
    // is made.
    dir_ = fs::temp_directory_path() / ("mailtally-driver-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps CR, LF and NUL bytes as given. The temporary stream closes at the end of the
  // statement, so the file is complete before the program is started.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  // Arguments are passed through a shell, so tests keep them to plain words.
  Outcome run(const std::string& args) {
    // The run starts inside the temp folder, so relative list names and roots resolve there.
    // Standard error is dropped and only the records reach the pipe.
    std::string cmd = std::string("cd '") + dir_.string() + "' && '" + MAILTALLY_EXE + "' " + args + " 2>/dev/null";
    Outcome r;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::size_t pos = 0;
    // Each record must stand alone on its line: the parser throws on anything that is not one
    // complete JSON value, which fails the test.
    while (pos < r.out.size()) {
      std::size_t lf = r.out.find('\n', pos);
      r.records.push_back(nlohmann::json::parse(r.out.substr(pos, lf - pos)));
      pos = lf + 1;
    }
    return r;
  }

  fs::path dir_;
};

const std::string kMail = "From: s@example.com\r\nTo: r@example.com\r\n\r\nhello\r\n";

TEST_F(Driver, ListLinesAreTrimmedSkippedAndJoinedToTheRoot) {
  fs::create_directories(dir_ / "root");
  write("root/a.eml", kMail);
  write("root/x#y.eml", kMail);
  write("root/tab\tname.eml", kMail);
  // Nine lines, four of which are skipped: two comments, one empty line and one of blanks only. A
  // # counts as a comment mark only at the start of the trimmed line, so x#y.eml stays a name. The
  // repeated a.eml is reported again, and the last line needs no line feed.
  write("list", "  a.eml  \r\n#skip\n   # also skipped\n\n \t \nx#y.eml\na.eml\ntab\tname.eml\nmissing.eml");
  auto r = run("--list list --root root");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[0]["name"], "a.eml");
  EXPECT_EQ(r.records[0]["bytes"], kMail.size());
  EXPECT_EQ(r.records[0]["gotTo"], 1);
  EXPECT_EQ(r.records[1]["name"], "x#y.eml");
  EXPECT_EQ(r.records[1]["bytes"], kMail.size());
  EXPECT_EQ(r.records[2]["name"], "a.eml");
  EXPECT_EQ(r.records[3]["name"], "tab\tname.eml");
  // The raw output is searched because the parsed record would look the same if the tab had been
  // written unescaped by a lenient writer.
  EXPECT_NE(r.out.find("\"tab\\tname.eml\""), std::string::npos);
  EXPECT_EQ(r.records[4]["name"], "missing.eml");
  // A file that cannot be read still yields a record: it is handled as an empty mail, which counts
  // as one part.
  EXPECT_EQ(r.records[4]["bytes"], 0);
  EXPECT_EQ(r.records[4]["outcome"], "ok");
  EXPECT_EQ(r.records[4]["probe"]["parts"], 1);
}

TEST_F(Driver, CarriageReturnsAloneMakeOneLineAndTheMarkIsKept) {
  // Only a line feed ends a line. The inner carriage return stays in the name, and the last one is
  // trimmed as trailing space.
  write("list", "a.eml\rb.eml\r");
  auto r = run("--list list");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0]["name"], "a.eml\rb.eml");

  // The literal is split because the a of a.eml is a hex digit and would be taken into the \xBF
  // escape. The matching byte count shows that the mark was also used in opening the file.
  write("\xEF\xBB\xBF" "a.eml", kMail);
  write("bom", "\xEF\xBB\xBF" "a.eml\n");
  r = run("--list bom");
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0]["name"], "\xEF\xBB\xBF" "a.eml");
  EXPECT_EQ(r.records[0]["bytes"], kMail.size());
}

TEST_F(Driver, OptionsFirstOccurrenceWinsAndAbsolutePathsIgnoreTheRoot) {
  write("a.eml", kMail);
  write("one", "a.eml\n");
  write("two", "a.eml\na.eml\n");
  write("abs", (dir_ / "a.eml").string() + "\n");
  // List one has one entry and list two has two, so the record count tells which list was read.
  EXPECT_EQ(run("--list one --list two").records.size(), 1u);
  EXPECT_EQ(run("--list two --root . --root /nowhere").records.size(), 2u);
  // The value after --list is taken as it is, even when it is another option.
  write("--root", "a.eml\n");
  EXPECT_EQ(run("--list --root").records.size(), 1u);
  // The root does not exist, so a full byte count is possible only if the absolute path was used
  // alone.
  auto r = run("--list abs --root /nowhere");
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0]["bytes"], kMail.size());
  // Near-miss spellings are no options.
  EXPECT_EQ(run("--List one").status, 101);
  EXPECT_EQ(run("--selftests --list one").status, 0);
}

TEST_F(Driver, OnlyCommentsGiveNoOutput) {
  write("list", "# a\n\n  # b\n");
  auto r = run("--list list");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(Driver, ReaderRefusalIsARecordNotAStop) {
  std::string deep;
  // Each part's body opens the next multipart, giving 150 nested levels, more than the reader
  // accepts.
  for (int i = 0; i < 150; ++i)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  write("deep.eml", deep);
  write("a.eml", kMail);
  write("list", "deep.eml\na.eml\n");
  auto r = run("--list list");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.records.size(), 2u);
  const auto& d = r.records[0];
  EXPECT_EQ(d["outcome"], "threw");
  EXPECT_TRUE(d["error"].get<std::string>().starts_with("Parse: "));
  // The twelfth key is "error"; a record with outcome "ok" has the other eleven.
  EXPECT_EQ(d.size(), 12u);
  EXPECT_TRUE(d["probe"]["parseErr"]);
  EXPECT_EQ(r.records[1]["outcome"], "ok");
  EXPECT_EQ(r.records[1].size(), 11u);
}

TEST_F(Driver, ALineWithANulByteNamesNoShorterFile) {
  // "a.eml" exists; the listed name goes on past a NUL byte, so it names a file
  // that cannot exist and must not be read as "a.eml".
  write("a.eml", kMail);
  // The explicit length of 17 is needed, as a plain literal would end at the NUL: 5 + 1 + 4 + 1
  // for the first line and 6 for the second.
  write("list", std::string("a.eml\0tail\na.eml\n", 17));
  auto r = run("--list list");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0]["name"], std::string("a.eml\0tail", 10));
  EXPECT_EQ(r.records[0]["bytes"], 0);
  EXPECT_EQ(r.records[0]["gotTo"], 0);
  EXPECT_EQ(r.records[1]["bytes"], kMail.size());
}

}  // namespace
