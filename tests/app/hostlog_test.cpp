/*
 * Checks the host log from the text of a line to the record left by a crash. The formatting and
 * redaction functions are compared with tables of inputs, and the path functions get their
 * environment as a map, so these need no files. The writing tests pin the log to a file of their
 * own, call `line` and read the result back. The crash tests do the same across a fork: the child
 * installs the hook and dies, and the parent reads what it left. Log path and heartbeat are
 * process-wide, so tests that change the path have to restore it.
 */
#include "app/hostlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app_test_util.h"

namespace halm::hostlog {
namespace {

using halm::testing::map_env;
using halm::testing::PinnedLog;
using halm::testing::ScopedEnv;
using halm::testing::read_file;
using halm::testing::TempDir;
namespace fs = std::filesystem;

// Milliseconds are cut, not rounded: 999'999 ns gives .000. The 2038 row adds up to 2147483647
// seconds, the largest signed 32-bit value, and a time before the epoch is clamped to the epoch
// instead of printing a date in 1969.
TEST(HostlogTimestamp, FormatsUtcWithTruncatedMilliseconds) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {1709251199, 999'900'000, "2024-02-29T23:59:59.999Z"},  // leap day, truncated not rounded
      {951868800, 1'000'000, "2000-03-01T00:00:00.001Z"},     // 2000 is a leap year
      {4107542400, 0, "2100-03-01T00:00:00.000Z"},            // 2100 is not
      {94608000, 0, "1972-12-31T00:00:00.000Z"},
      {2147472000 + 3 * 3600 + 14 * 60 + 7, 999'999, "2038-01-19T03:14:07.000Z"},
      {-1, 500'000'000, "1970-01-01T00:00:00.000Z"},  // a clock before the epoch
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.secs, c.nanos), c.want) << c.secs;
}

// An absolute path at the start of a token is reduced to its last component. A path with a single
// component has nothing to hide and stays, and so does one that already contains "…", which keeps
// a second pass from changing the result.
TEST(HostlogRedaction, PathsAreShortened) {
  const std::pair<const char*, const char*> cases[] = {
      {"read /a/b/c.txt ok", "read …/c.txt ok"},
      {"(/a/b)", "(…/b)"},
      {"x=/a/b/", "x=…/"},
      {"/tmp", "/tmp"},
      {"a/b/c", "a/b/c"},
      {"C:\\Users\\ann", "C:\\Users\\ann"},
      {"~/…/x", "~/…/x"},
      {"…/x/y", "…/x/y"},
      {"no slash at all", "no slash at all"},
      {"\"/etc/ssl/cert.pem\", '/var/lib/x'", "\"…/cert.pem\", '…/x'"},
      {"[/a/b]|{/c/d}", "[…/b]|{…/d}"},
      {"url=https://host/a/b", "url=https://host/a/b"},  // not at a token start
      {"p=/a/…/b", "p=/a/…/b"},
      {"/a/b\xE2\x80\x83/c/d", "…/b\xE2\x80\x83…/d"},  // Unicode white space ends a token
      // Broken UTF-8 is never white space: "\xE2\x80\x41" must not end the token as U+2001 would.
      {"/a/b\xE2\x80\x41/c/d", "…/d"},
      {"x\xE2\x80 /a/b/c \xC2", "x\xE2\x80 …/c \xC2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_paths(in), want) << in;
}

// The home directory becomes "~" and the directories between it and the last name collapse:
// /home/ann/docs/a.txt turns into ~/…/a.txt. A match inside a longer name is replaced too, so more
// may be hidden than needed, but not less.
TEST(HostlogRedaction, HomeIsReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      {"at /home/ann", "at ~"},
      {"at /home/ann/", "at ~/"},
      {"open /home/ann/docs/a.txt now", "open ~/…/a.txt now"},
      {"/home/anna/x", "~/…/x"},  // the occurrence need not end at a separator
      {"/home/ann/a/b/", "~/…/"},
      {"a=/home/ann/x,b=/home/ann/y/z", "a=~/…/x,b=~/…/z"},
      {"nothing here", "nothing here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_home(in, "/home/ann"), want) << in;
}

// A raw line break in a message would let its text pass for a separate log record. Besides CR and
// LF, the Unicode line breaks U+0085, U+2028 and U+2029 are written out as escapes; tab is kept.
TEST(HostlogRedaction, ControlCharactersCannotForgeLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\tkept", "tab\tkept"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"del\x7f", "del\\u{7f}"},
      {"nel\xC2\x85", "nel\\u{85}"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      {"caf\xC3\xA9 \xE2\x80\xA6", "caf\xC3\xA9 \xE2\x80\xA6"},
      // Broken bytes stay as they are; a control right after them is still caught.
      {"\xE2\x80\n\xC2", "\xE2\x80\\n\xC2"},
      {"\xC2\x0A", "\xC2\\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_controls(in), want) << in;
}

TEST(HostlogRedaction, MessageUsesHomeThenPaths) {
  ScopedEnv home("HOME", "/home/ann");
  // The home pass must run first. The path pass alone would give "…/notes.md", whereas
  // "~/…/notes.md" shows that the file was under home and is left alone by the path pass.
  EXPECT_EQ(redact_message("saved /home/ann/x/notes.md and /srv/data/y.db\n[halm:fake] forged"),
            "saved ~/…/notes.md and …/y.db\\n[halm:fake] forged");
}

TEST(HostlogProfile, AppDirNameFromEnvironment) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "app.halm.editor"},          {"  dev  ", "dev"},        {"a/b", "app.halm.editor"},
      {".", "app.halm.editor"},         {"..", "app.halm.editor"}, {"a:b", "app.halm.editor"},
      {"a\\b", "app.halm.editor"},      {"   ", "app.halm.editor"}, {"\xFF\xFE", "app.halm.editor"},
      {"app.halm.editor", "app.halm.editor"},
  };
  for (const auto& [in, want] : cases) {
    // The name becomes one directory component, so separators, colons, dot names, blanks and
    // invalid UTF-8 fall back to the default, while surrounding spaces are trimmed.
    auto env = map_env({{"HALM_APP_DIR", in}});
    EXPECT_EQ(app_dir_name(env), want) << in;
    // A rejected value does not count as a custom profile: "a/b" resolves to the default name, so
    // the answer is false although the variable is set.
    EXPECT_EQ(is_custom_profile(env), std::string_view(want) != kDefaultAppDir) << in;
  }
}

TEST(HostlogPaths, LogPathFromEnvironment) {
  EXPECT_EQ(log_path(map_env({{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}})), fs::path("/s/app.halm.editor/logs/halm.log"));
  // An empty XDG_STATE_HOME counts as unset, and the path falls back to .local/state under HOME.
  // With neither variable there is no path at all.
  EXPECT_EQ(log_path(map_env({{"XDG_STATE_HOME", ""}, {"HOME", "/h"}, {"HALM_APP_DIR", " dev "}})),
            fs::path("/h/.local/state/dev/logs/halm.log"));
  EXPECT_EQ(log_path(map_env({})), std::nullopt);
  EXPECT_EQ(rotated_path("/x/halm.log", 3), fs::path("/x/halm.log.3"));
}

TEST(HostlogPaths, ElideAndId) {
  EXPECT_EQ(elide_path("/a/b/c.txt"), "…/c.txt");
  EXPECT_EQ(elide_path("c.txt"), "…/c.txt");
  EXPECT_EQ(elide_path("/"), "…");
  EXPECT_EQ(elide_path(""), "…");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, so the shortened name can still be
  // logged as text.
  EXPECT_EQ(elide_path("/a/\xFF.bin"), "…/\xEF\xBF\xBD.bin");
  // Fixed expected values: an id has to stay the same for the same path, or log lines from
  // different runs could no longer be matched.
  EXPECT_EQ(path_id(""), "4fd0bfc1");
  EXPECT_EQ(path_id("/home/ann/data"), "9e329a7b");
}

TEST(HostlogWrite, LineFormatInFile) {
  PinnedLog log;
  // The message carries a line break and a complete fake prefix. It must stay one record, with the
  // break written as a backslash and an n.
  line("[halm:test] hello\n2024-01-01T00:00:00.000Z pid=1 [halm:fake] forged");
  auto text = log.text();
  // The pattern covers the whole file, so a second line would fail it. Its last \n is the real
  // line end, while \\\\n matches the escaped one inside the message.
  std::regex re("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z pid=" + std::to_string(::getpid()) +
                " \\[halm:test\\] hello\\\\n2024-01-01T00:00:00\\.000Z pid=1 \\[halm:fake\\] forged\n$");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST(HostlogWrite, NoBaseMeansStderrOnly) {
  // An empty path as override means no log file, whereas `std::nullopt` below removes the
  // override, so the path is worked out from the environment again.
  hostlog::set_log_path_override(fs::path());
  line("[halm:test] nowhere");  // must simply return
  hostlog::set_log_path_override(std::nullopt);
  TempDir dir;
  ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").string());
  ScopedEnv prof("HALM_APP_DIR", "dev");
  // The directories below the temporary one do not exist yet, so writing the first line has to
  // create them.
  line("[halm:test] via env");
  EXPECT_NE(read_file(dir.path() / "state/dev/logs/halm.log").find("via env"), std::string::npos);
}

TEST(HostlogWrite, RotationKeepsThreeFiles) {
  PinnedLog log;
  auto f = log.file();
  fs::create_directories(f.parent_path());
  // Below the limit after the line: no rotation.
  { std::ofstream(f) << ""; }
  // Growing the file by resizing avoids writing real data. The 4096 bytes left are ample for one
  // short line, so the size stays under the limit.
  fs::resize_file(f, kRotateBytes - 4096);
  line("[halm:test] small");
  EXPECT_FALSE(fs::exists(rotated_path(f, 1)));

  // Each old file gets its own content, so the checks below can tell where it was moved.
  std::ofstream(rotated_path(f, 1)) << "one";
  std::ofstream(rotated_path(f, 2)) << "two";
  std::ofstream(rotated_path(f, 3)) << "three";
  fs::resize_file(f, kRotateBytes);
  line("[halm:test] pushes it over");
  // Rotation follows the write, so the line that crosses the limit is still in the old file, and
  // no current file exists until the next line is written.
  EXPECT_FALSE(fs::exists(f));
  auto rotated = read_file(rotated_path(f, 1));
  EXPECT_EQ(rotated.size() > kRotateBytes, true);
  EXPECT_TRUE(rotated.ends_with("[halm:test] pushes it over\n"));
  // Each file moves up one place: "one" goes from .1 to .2 and "two" from .2 to .3, which
  // overwrites "three".
  EXPECT_EQ(read_file(rotated_path(f, 2)), "one");
  EXPECT_EQ(read_file(rotated_path(f, 3)), "two");
  line("[halm:test] fresh");
  auto fresh = read_file(f);
  EXPECT_TRUE(fresh.ends_with("[halm:test] fresh\n"));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

TEST(HostlogWrite, ConcurrentLinesStayWhole) {
  PinnedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The long tail of x makes torn writes visible: a line broken up by another thread would not
      // end in 200 of them, or the total would differ from 4 × 50 = 200.
      for (int i = 0; i < 50; ++i) line("[halm:test] t" + std::to_string(t) + " " + std::string(200, 'x'));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(log.text());
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    ++n;
    EXPECT_TRUE(l.ends_with(std::string(200, 'x'))) << l;
  }
  EXPECT_EQ(n, 200);
}

TEST(HostlogPanic, LineAndPayload) {
  EXPECT_EQ(panic_line("boom", std::string_view("src/a.cpp:10:5")), "[halm:panic] boom at src/a.cpp:10:5");
  // CR and LF are replaced one by one with " ⏎ ", hence the two spaces between the marks. A
  // missing location is stated rather than left out.
  EXPECT_EQ(panic_line("a\r\nb", std::nullopt), "[halm:panic] a ⏎  ⏎ b (location unknown)");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::runtime_error("bad"))), "bad");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::string("text"))), "text");
  // An int carries no text, so a fixed placeholder is used. Exceptions and strings supply their
  // own.
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), "<non-string panic payload>");
  EXPECT_EQ(panic_line(panic_payload_text(std::make_exception_ptr(42)), std::string_view("f:1:2")),
            "[halm:panic] <non-string panic payload> at f:1:2");
}

// Runs `crash` in a child process with the panic hook installed; returns the log text.
std::string crash_in_child(void (*crash)(), int* status_out) {
  // The log is pinned before the fork, so the child inherits the same path and the parent can read
  // what it wrote.
  PinnedLog log;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The hook is installed in the child alone, so the test process keeps its own handling of
    // signals and uncaught exceptions.
    install_panic_hook();
    // On a thread of its own, so nothing catches what it throws.
    std::thread(crash).join();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  *status_out = status;
  // Read after `waitpid`, when the child has ended and can write no more.
  return log.text();
}

// A fault in the program's own code, where the panic line must point.
[[gnu::noinline, gnu::noipa]] void write_through_null(volatile int* p) { *p = 1; }
const int kFaultLine = __LINE__ - 1;

TEST(HostlogPanic, HookWritesThePanicLineAtTheThrowOrTheFault) {
  // The lambda below and `throw_line` have to stay on one source line, because `__LINE__` there
  // stands for the place of the throw.
  int status = 0;
  // The throw site, from the symbolised backtrace of an exception nobody caught.
  auto text = crash_in_child([] { throw std::runtime_error("worker\nfailed"); }, &status); const int throw_line = __LINE__;
  // The hook records the panic but does not swallow it: the process must still die by the signal.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_NE(text.find("[halm:panic] worker ⏎ failed at tests/app/hostlog_test.cpp:" + std::to_string(throw_line) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;  // abort() after it adds no second line

  // The null write sits in a function of its own that is kept from being inlined, so the fault has
  // one known line. `kFaultLine` is counted back from the line right after that function, so
  // nothing may be inserted between the two.
  text = crash_in_child([] { write_through_null(nullptr); }, &status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  // A line written from the signal handler carries the same pid field as ordinary ones.
  EXPECT_NE(text.find(" pid="), std::string::npos);
  EXPECT_NE(text.find("[halm:panic] fatal signal SIGSEGV at tests/app/hostlog_test.cpp:" + std::to_string(kFaultLine) + "\n"),
            std::string::npos)
      << text;
}

// A panic the program raises itself names the place in its sources.
TEST(HostlogPanic, OwnPanicsNameTheirSourceLine) {
  // The expected text is built from this same object, so moving the line does not break the test.
  // Only the file path, relative to the source root, is fixed.
  const auto here = std::source_location::current();
  EXPECT_EQ(location_text(here), "tests/app/hostlog_test.cpp:" + std::to_string(here.line()) + ":" + std::to_string(here.column()));
  EXPECT_EQ(panic_line("set-up failed", location_text(here)),
            "[halm:panic] set-up failed at " + location_text(here));
}

TEST(HostlogHeartbeat, FirstBeatAtOnce) {
  EXPECT_EQ(heartbeat_line(0), "[halm:heartbeat] alive uptime_s=0");
  PinnedLog log;
  // Started twice on purpose: the second call must not begin another heartbeat, which would log a
  // second uptime_s=0.
  start_heartbeat();
  start_heartbeat();
  std::string text;
  // The beat comes from elsewhere in the process, so its line is polled for, up to 500 × 10 ms = 5
  // seconds, instead of being expected at once.
  for (int i = 0; i < 500 && text.find("uptime_s=0") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = log.text();
  }
  EXPECT_NE(text.find("[halm:heartbeat] alive uptime_s=0\n"), std::string::npos);
  // The search resumes just past the first match, so a second starting beat would be found here.
  EXPECT_EQ(text.find("uptime_s=0", text.find("uptime_s=0") + 1), std::string::npos);
}

}  // namespace
}  // namespace halm::hostlog
