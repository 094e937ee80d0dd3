/*
 * Runs real shell commands to check that a child process is always waited for within a time limit
 * and that its output, exit status and start errors come back intact. Most tests build a Spec,
 * pass it to run() and look at the result; process state is then read from /proc. Two tests drive
 * pump() directly on a pipe, to fix how much it still reads after a stop signal. The rest cover
 * the environment handed to a child and the parsing of timeouts.
 */
#include "app/bounded_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_test_util.h"

namespace halm::bounded_child {
namespace {

using halm::testing::map_env;
using halm::testing::TempDir;
using namespace std::chrono_literals;

// Wraps a script for /bin/sh with a short poll interval to keep the tests quick. The default of 30
// seconds is only a backstop; tests about deadlines pass their own.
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
  // The state letter follows the command name, which is in brackets and may itself contain a
  // bracket, so the last one is searched for. In "12 (sh) Z" it is at index 6 and the state at 8.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Reads numbers until the first word that is not one. The descriptor test uses it for a folder
// listing as well.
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

  // A child killed by a signal has no exit code of its own, so -1 is reported next to the signal
  // number.
  r = run(shell("kill -TERM $$"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
}

TEST(BoundedChild, LargeInputAndOutputDoNotStall) {
  Spec s;
  s.program = "/bin/cat";
  // Four mebibytes are far more than a pipe holds. Writing all the input before reading any output
  // would block both sides: cat waits for its output to be read and the parent for its input to be
  // taken.
  s.stdin_bytes.resize(4 << 20);
  for (std::size_t i = 0; i < s.stdin_bytes.size(); ++i) s.stdin_bytes[i] = static_cast<char>('a' + i % 26);
  auto r = run(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, s.stdin_bytes);

  // A child that never reads its input still finishes.
  auto quiet = shell("echo done");
  // The child exits with most of this unread, so the write into its closed pipe fails. That must
  // neither kill the parent nor turn the result into an error.
  quiet.stdin_bytes = std::string(1 << 20, 'x');
  r = run(quiet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
}

TEST(BoundedChild, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  auto s = shell("pwd; echo \"$FOO\"; echo \"${HOME:-unset}\"");
  s.cwd = dir.path();
  // The list replaces the whole environment, so HOME is unset in the child. PWD is missing too,
  // which makes the shell print the real path, hence canonical() below.
  s.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  auto r = run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\nbar baz\nunset\n");
}

// The script prints its own id and that of a background sleep. Killing just the shell would leave
// the sleep running, so both ids are checked.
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
  // The child itself ended in time with status 0, and that is what gets reported. Only the wait
  // for its output ran into the deadline, because the sleep still held the pipe.
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  auto pids = pids_in(r->out);
  ASSERT_EQ(pids.size(), 1u);
  for (int i = 0; i < 200 && !process_gone(pids[0]); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(pids[0]));
}

// The names of this process's threads, from /proc.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    // A thread can end between the listing and the read, in which case its name is left out.
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

// The child's closing sleep of one second keeps the helper threads alive long enough to be seen.
// Exactly one of each is expected, so no other run may be active in this process.
TEST(BoundedChild, HelperThreadsAreNamed) {
  std::thread runner([] { (void)run(shell("cat >/dev/null; sleep 1")); });
  std::vector<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen = thread_names();
    if (std::count(seen.begin(), seen.end(), "halm-child-out") && std::count(seen.begin(), seen.end(), "halm-child-err"))
      break;
    std::this_thread::sleep_for(10ms);
  }
  // The thread is joined before the checks, on a copy of the names taken while it ran.
  runner.join();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "halm-child-out"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "halm-child-err"), 1);
}

// A pump without a stop reads to the end of the input; with one it takes what is already there, up
// to the cap. In the stopped cases the writer stays open, so waiting for the end of the input
// would hang the test.
TEST(BoundedChild, PumpTakesWhatIsBufferedUpToItsCapOnceStopped) {
  struct Case {
    const char* what;
    std::size_t buffered;
    bool writer_closed;
    bool stopped;
    std::size_t cap;
    std::size_t want;
  } cases[] = {
      {"read to the end", 5000, true, false, kDrainAfterStop, 5000},
      {"stopped: what is buffered", 5000, false, true, kDrainAfterStop, 5000},
      {"stopped: at most the cap", 5000, false, true, 10, 10},
      {"stopped with no room", 5000, false, true, 0, 0},
      {"stopped and nothing buffered", 0, false, true, kDrainAfterStop, 0},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string bytes(c.buffered, 'x');
    // 5000 bytes fit in the pipe's buffer, so this write finishes although nobody is reading yet.
    ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (c.writer_closed) ::close(p[1]);
    StopSignal stop;
    // The stop is fired before the pump starts, which makes the outcome the same on every run.
    if (c.stopped) stop.fire();
    std::string got;
    pump(p[0], stop, [&](std::string_view chunk) { got.append(chunk); }, c.cap);
    EXPECT_EQ(got.size(), c.want) << c.what;
    ::close(p[0]);
    if (!c.writer_closed) ::close(p[1]);
  }
}

// The writer refills the pipe as fast as it is drained, so "until empty" would never come true.
// Only the cap ends the pump.
TEST(BoundedChild, AWriterThatNeverPausesDoesNotHoldAStoppedPump) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::atomic<bool> quit{false};
  std::thread writer([&, fd = p[1]] {
    const std::string block(65536, 'y');
    while (!quit.load()) {
      // An interrupted write is tried again; any other error ends the thread.
      if (::write(fd, block.data(), block.size()) < 0 && errno != EINTR) break;
    }
    ::close(fd);
  });
  // Let the writer fill the pipe before the stop.
  std::this_thread::sleep_for(50ms);
  StopSignal stop;
  stop.fire();
  std::size_t taken = 0;
  pump(p[0], stop, [&](std::string_view chunk) { taken += chunk.size(); });
  EXPECT_LE(taken, kDrainAfterStop);
  // Release the writer: tell it to stop, then empty the pipe until it has closed.
  quit = true;
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) & ~O_NONBLOCK);
  // The writer may be stuck in a full pipe and notices quit only once there is room. The pipe was
  // set back to blocking, so an empty moment makes read() wait instead of ending the loop early;
  // it ends when the writer closes its side.
  char buf[65536];
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  writer.join();
  ::close(p[0]);
}

// The second variable's name starts with the first one's, so matching by prefix alone would lose
// it. The list is taken before both are unset, which shows that it is a copy.
TEST(BoundedChild, EnvWithSetsOneVariableAndKeepsTheRest) {
  ::setenv("HALM_ENV_WITH_PROBE", "old", 1);
  ::setenv("HALM_ENV_WITH_PROBE_LONGER", "kept", 1);
  auto env = env_with("HALM_ENV_WITH_PROBE", "new value");
  ::unsetenv("HALM_ENV_WITH_PROBE");
  ::unsetenv("HALM_ENV_WITH_PROBE_LONGER");
  EXPECT_EQ(std::count(env.begin(), env.end(), "HALM_ENV_WITH_PROBE=new value"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "HALM_ENV_WITH_PROBE=old"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "HALM_ENV_WITH_PROBE_LONGER=kept"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), std::string("PATH=") + std::getenv("PATH")), 1);

  auto s = shell("echo \"$HALM_ENV_WITH_PROBE|$HALM_ENV_WITH_PROBE_LONGER\"");
  s.env = env;
  auto r = run(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "new value|kept\n");
  // An empty value is allowed and replaces the old one. The longer variable is gone from this
  // process by now, so both sides of the bar are empty.
  s.env = env_with("HALM_ENV_WITH_PROBE", "");
  r = run(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "|\n");
}

TEST(BoundedChild, ChildInheritsNoDescriptors) {
  TempDir dir;
  int fd = ::open((dir.path() / "instance.lock").c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  // A copy made by dup2 has no close-on-exec flag, so it would reach the child unless closed
  // there. The number 200 is well above what the shell opens itself.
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
  // A bare name is refused before anything starts, whereas an absolute path that does not exist
  // fails with the system's own text.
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
    // run() folds the failure into one sentence, while run_child() keeps the step and the errno
    // separate. A name that is not absolute is reported at the same step, as EINVAL.
    EXPECT_EQ(r.error().step, RunError::Step::Start) << c.program;
    EXPECT_EQ(r.error().err, c.err) << c.program;
    EXPECT_EQ(r.error().os_text(), c.text) << c.program;
  }
}

TEST(BoundedChild, EnvTimeoutSecs) {
  // Whole numbers from 1 to 86400 count, with an optional plus sign and surrounding white space,
  // which includes the Unicode em space in the last case. Anything else gives the default of 60;
  // out-of-range values are not clamped, so 86401 becomes 60, not 86400. The last literal is split
  // so that 42 is not read as part of the hex escape.
  const std::pair<const char*, long> cases[] = {
      {"90", 90},     {" 90 ", 90},  {"+90", 90},   {"86400", 86400}, {"1", 1},      {"0", 60},   {"-5", 60},
      {"86401", 60},  {"1.5", 60},   {"90s", 60},   {"", 60},         {"+", 60},     {"-", 60},   {"++9", 60},
      {"99999999999999999999999", 60}, {"\xFF", 60}, {"\xE2\x80\x83" "42\t", 42},
  };
  for (const auto& [value, want] : cases) {
    auto env = map_env({{"HALM_PANDOC_TIMEOUT_SECS", value}});
    EXPECT_EQ(env_timeout_secs("HALM_PANDOC_TIMEOUT_SECS", 60s, env).count(), want) << value;
  }
  // An unset variable gives the default too. map_env reports an empty value as unset, so the empty
  // case above takes this same path.
  EXPECT_EQ(env_timeout_secs("HALM_PANDOC_TIMEOUT_SECS", 60s, map_env({})).count(), 60);
}

}  // namespace
}  // namespace halm::bounded_child
