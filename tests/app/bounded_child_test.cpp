#include "app/bounded_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "app_test_util.h"

namespace halm::bounded_child {
namespace {

using halm::testing::map_env;
using halm::testing::TempDir;
using namespace std::chrono_literals;

Spec shell(std::string script, std::chrono::milliseconds timeout = 30s) {
  Spec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  s.timeout = timeout;
  s.poll = 5ms;
  return s;
}

// True when the process is gone or only a zombie waiting for a reaper that is not us.
bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

TEST(BoundedChild, CollectsOutputAndExitStatus) {
  auto r = run(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->term_signal, 0);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  r = run(shell("kill -TERM $$"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
}

TEST(BoundedChild, LargeInputAndOutputDoNotStall) {
  Spec s;
  s.program = "/bin/cat";
  s.stdin_bytes.resize(4 << 20);
  for (std::size_t i = 0; i < s.stdin_bytes.size(); ++i) s.stdin_bytes[i] = static_cast<char>('a' + i % 26);
  auto r = run(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, s.stdin_bytes);

  // A child that never reads its input still finishes.
  auto quiet = shell("echo done");
  quiet.stdin_bytes = std::string(1 << 20, 'x');
  r = run(quiet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
}

TEST(BoundedChild, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  auto s = shell("pwd; echo \"$FOO\"; echo \"${HOME:-unset}\"");
  s.cwd = dir.path();
  s.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  auto r = run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\nbar baz\nunset\n");
}

TEST(BoundedChild, TimeoutKillsChildAndGrandchild) {
  auto r = run(shell("sleep 100 & echo $$ $!; sleep 100", 300ms));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  auto pids = pids_in(r->out);
  ASSERT_EQ(pids.size(), 2u) << r->out;
  for (pid_t p : pids) {
    // The reaper of an orphan may take a moment; SIGKILL itself is final.
    for (int i = 0; i < 200 && !process_gone(p); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(p)) << p;
  }
}

TEST(BoundedChild, DescendantHoldingThePipesIsBoundedByTheDeadline) {
  // The child exits at once, but a background job keeps its stdout open.
  auto r = run(shell("sleep 100 & echo $!", 500ms));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  auto pids = pids_in(r->out);
  ASSERT_EQ(pids.size(), 1u);
  for (int i = 0; i < 200 && !process_gone(pids[0]); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(pids[0]));
}

TEST(BoundedChild, ChildInheritsNoDescriptors) {
  TempDir dir;
  int fd = ::open((dir.path() / "instance.lock").c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 200), 200);
  auto r = run(shell("ls /proc/$$/fd"));
  ::close(200);
  ::close(fd);
  ASSERT_TRUE(r);
  auto fds = pids_in(r->out);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), 200), 0) << r->out;
  EXPECT_EQ(std::count(fds.begin(), fds.end(), fd), 0) << r->out;
}

TEST(BoundedChild, StartFailures) {
  Spec rel;
  rel.program = "sh";
  auto r = run(rel);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not absolute"), std::string::npos);
  Spec missing;
  missing.program = "/nonexistent/program";
  r = run(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not start /nonexistent/program: No such file or directory");
}

// Callers word their own failure around the platform's error text
// ("spawn pandoc: No such file or directory (os error 2)"), so the step and
// the errno come back apart.
TEST(BoundedChild, StartFailuresKeepTheStepAndTheOsText) {
  struct Case {
    std::filesystem::path program;
    int err;
    std::string text;
  } cases[] = {
      {"/nonexistent/program", ENOENT, "No such file or directory (os error 2)"},
      {"/", EACCES, "Permission denied (os error 13)"},  // a folder cannot be executed
      {"sh", EINVAL, "Invalid argument (os error 22)"},  // never searched for on PATH
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.program = c.program;
    auto r = run_child(spec);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().step, RunError::Step::Start) << c.program;
    EXPECT_EQ(r.error().err, c.err) << c.program;
    EXPECT_EQ(r.error().os_text(), c.text) << c.program;
  }
}

TEST(BoundedChild, EnvTimeoutSecs) {
  const std::pair<const char*, long> cases[] = {
      {"90", 90},     {" 90 ", 90},  {"+90", 90},   {"86400", 86400}, {"1", 1},      {"0", 60},   {"-5", 60},
      {"86401", 60},  {"1.5", 60},   {"90s", 60},   {"", 60},         {"+", 60},     {"-", 60},   {"++9", 60},
      {"99999999999999999999999", 60}, {"\xFF", 60}, {"\xE2\x80\x83" "42\t", 42},
  };
  for (const auto& [value, want] : cases) {
    auto env = map_env({{"HALM_PANDOC_TIMEOUT_SECS", value}});
    EXPECT_EQ(env_timeout_secs("HALM_PANDOC_TIMEOUT_SECS", 60s, env).count(), want) << value;
  }
  EXPECT_EQ(env_timeout_secs("HALM_PANDOC_TIMEOUT_SECS", 60s, map_env({})).count(), 60);
}

}  // namespace
}  // namespace halm::bounded_child
