// The forked child that hostile text is parsed in: every way a child can end
// comes back as a value, and nothing of the child reaches this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp/wasm_child.h"
#include "support/files.h"

using namespace halm::mcp::wasm;
using Kind = child::Failure::Kind;
using namespace std::chrono_literals;

namespace {

// The test's own handler for SIGABRT: a child that kept it would exit 0
// with no answer instead of dying of the signal.
extern "C" void exit_quietly(int) { ::_exit(0); }

volatile std::uint64_t spin_sink = 0;

}  // namespace

TEST(WasmChild, EveryEndingOfTheChildIsAnAnswerOrAFailure) {
  struct sigaction handler {}, previous{};
  handler.sa_handler = exit_quietly;
  ASSERT_EQ(::sigaction(SIGABRT, &handler, &previous), 0);

  // A descriptor of this process the child must not be able to write to.
  halm::testing::TempDir tmp("wasm-child");
  // (Far above the child's own answer descriptor, which is low.)
  const int opened = ::open((tmp / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(opened, 0);
  const int held = ::fcntl(opened, F_DUPFD_CLOEXEC, 40);
  ::close(opened);
  ASSERT_GE(held, 40);

  const std::string mib3(3 << 20, 'x');  // more than a pipe holds
  const child::Limits normal;
  const child::Limits small{300ms, 64ull << 20};
  const struct {
    const char* name;
    child::Limits limits;
    std::function<std::string()> body;
    std::optional<Kind> failure;  // none: answers `answer`
    std::string answer_or_detail;
  } cases[] = {
      {"an answer", normal, [] { return std::string("bytes\0and more", 14); }, std::nullopt,
       std::string("bytes\0and more", 14)},
      {"an answer larger than the pipe", normal, [&] { return mib3; }, std::nullopt, mib3},
      {"an empty answer", normal, [] { return std::string(); }, std::nullopt, ""},
      {"abort, with this process's handler in place", normal,
       []() -> std::string {
         std::fputs("an assertion's message\n", stderr);
         std::abort();
       },
       Kind::Died, "signal SIGABRT"},
      {"a segmentation fault", normal,
       []() -> std::string {
         ::raise(SIGSEGV);
         return "survived";
       },
       Kind::Died, "signal SIGSEGV"},
      {"an exception", normal, []() -> std::string { throw std::runtime_error("no"); }, Kind::Died, "exit code 71"},
      {"an exit of its own", normal, []() -> std::string { ::_exit(3); }, Kind::Died, "exit code 3"},
      {"memory past its limit", small, [] { return std::string(256 << 20, 'x'); }, Kind::OutOfMemory, ""},
      {"sleeping past the deadline", small,
       []() -> std::string {
         ::pause();
         return "woke";
       },
       Kind::TimedOut, ""},
      {"spinning past the deadline", small,
       []() -> std::string {
         for (;;) spin_sink = spin_sink + 1;
       },
       Kind::TimedOut, ""},
      {"writing to this process's descriptors", normal,
       [held] { return std::string(::write(held, "x", 1) < 0 && errno == EBADF ? "closed" : "written"); }, std::nullopt,
       "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const auto r = child::run(c.limits, c.body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (!c.failure) {
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_EQ(*r, c.answer_or_detail);
    } else {
      ASSERT_FALSE(r) << r->substr(0, 40);
      EXPECT_EQ(r.error().kind, *c.failure);
      EXPECT_EQ(r.error().detail, c.answer_or_detail);
    }
  }
  EXPECT_EQ(halm::testing::read_file(tmp / "held"), "");
  ::close(held);
  ::sigaction(SIGABRT, &previous, nullptr);
}

// Children started side by side from several threads each get their own answer.
TEST(WasmChild, ChildrenFromSeveralThreadsKeepTheirAnswersApart) {
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&answers, i] {
      for (int round = 0; round < 5; ++round) {
        auto r = child::run({}, [i] { return std::string(100000 + i, static_cast<char>('a' + i)); });
        if (!r || *r != std::string(100000 + i, static_cast<char>('a' + i))) return;
      }
      answers[i] = "ok";
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "ok") << i;
}
