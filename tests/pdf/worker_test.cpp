// The parent side of a render against `sh` fake workers: each fake is a script
// run as the program (its first argument is "--render-pdf").
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pdf/worker.h"
#include "support/temp_dir.h"

namespace halm::pdf {
namespace {

namespace fs = std::filesystem;

// Gives each test real child processes without the real renderer. A script's text becomes an
// executable file in a temporary directory, which goes away with the fixture, and run_worker
// starts it like any other worker.
class FakeWorker : public ::testing::Test {
 protected:
  WorkerProgram script(const std::string& body) {
    // The counter gives every script its own file, so a test can run many without overwriting one
    // that was used before.
    auto p = dir_ / ("w" + std::to_string(++n_));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return WorkerProgram{p, p.string()};
  }

  std::string run(const std::string& body, std::string envelope = "env",
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto r = run_worker(script(body), std::move(envelope), limit);
    // The "PDF:" prefix keeps output bytes apart from an error text, so one string comparison
    // covers both outcomes.
    return r ? "PDF:" + *r : r.error().message();
  }

  halm::testing::TempDir dir_{"halm-pdf-worker"};
  int n_ = 0;
};

TEST_F(FakeWorker, Answers) {
  struct Row {
    const char* body;
    std::string want;
  };
  // A failed worker's stderr counts as a refusal only if the whole of it, apart from surrounding
  // white space, is one record with a kind and a message, as an object or a two-element array. A
  // trailing "x", a missing message or a third element makes it worker-died, with the text quoted.
  // The byte \377 is not UTF-8 and is shown as U+FFFD. In the first row %% is printf's escape for
  // one percent sign.
  const std::vector<Row> rows = {
      {"cat >/dev/null; printf '%%PDF-1.7'", "PDF:%PDF-1.7"},
      {"echo noise >&2; exit 0", "empty-output: the PDF worker exited cleanly but produced no bytes"},
      {R"(printf '{"kind":"k","message":"m"}' >&2; exit 2)", "k: the PDF engine refused this document: m"},
      {R"(printf '["k","m"]' >&2; exit 2)", "k: the PDF engine refused this document: m"},
      {R"(printf '{"kind":"usage","message":"u"}\n' >&2; exit 3)", "usage: the PDF engine refused this document: u"},
      {R"(printf ' {"message":"m","extra":1,"kind":"bad-length"} \r\n' >&2; exit 2)",
       "bad-length: the PDF engine refused this document: m"},
      {R"(printf '{"kind":"k","message":"m"}x' >&2; exit 2)",
       "worker-died: the PDF worker died with exit code: 2 and said nothing this app can act on: "
       R"({"kind":"k","message":"m"}x)"},
      {R"(printf '{"kind":"k"}' >&2; exit 1)",
       R"(worker-died: the PDF worker died with exit code: 1 and said nothing this app can act on: {"kind":"k"})"},
      {R"(printf '["k","m","n"]' >&2; exit 2)",
       R"(worker-died: the PDF worker died with exit code: 2 and said nothing this app can act on: ["k","m","n"])"},
      {R"(printf 'bad \377 byte' >&2; exit 4)",
       "worker-died: the PDF worker died with exit code: 4 and said nothing this app can act on: bad \xEF\xBF\xBD byte"},
      {"kill -SEGV $$",
       "worker-died: the PDF worker died with signal: 11 (SIGSEGV) and said nothing this app can act on: "},
  };
  for (const auto& r : rows) EXPECT_EQ(run(r.body), r.want) << r.body;
}

TEST_F(FakeWorker, TheChildGetsExactlyTheWorkerArgumentAndTheEnvelope) {
  // $# does not count the program's own name, so 1 means a single argument. cat ends only at end
  // of input, so the parent must close the child's stdin for this to finish.
  EXPECT_EQ(run(R"(printf '%s|%s|' "$#" "$1"; cat)", "the envelope"), "PDF:1|--render-pdf|the envelope");
}

TEST_F(FakeWorker, AWorkerThatStopsReadingALargeEnvelopeLeavesTheParentAlive) {
  // 8 MiB is far more than a pipe holds, and the script exits without reading it. Writing to a
  // pipe that has no reader raises SIGPIPE, which by default would end this test process; the
  // parent must survive and still read the refusal from stderr.
  std::string big(8 << 20, 'e');
  EXPECT_EQ(run(R"(printf '{"kind":"envelope","message":"m"}' >&2; exit 2)", big),
            "envelope: the PDF engine refused this document: m");
}

TEST_F(FakeWorker, TimeOutKillsTheGroupGrandchildIncluded) {
  auto pidfile = dir_ / "grandchild";
  auto started = std::chrono::steady_clock::now();
  // The shell starts sleep in the background, records its pid and waits. Killing the shell alone
  // would leave sleep running for 300 seconds.
  std::string got = run("sleep 300 & echo $! > " + pidfile.string() + "; wait", "env", std::chrono::seconds(2));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got, "timeout: the PDF worker did not finish within 2s and was stopped \u2014 nothing was written");
  // The bound is loose for slow machines but far below 300 seconds, so a parent that waited for
  // the grandchild would fail.
  EXPECT_LT(took, std::chrono::seconds(20));
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  // With pid 0, kill would address this test's own process group and the checks below would say
  // nothing about the grandchild.
  ASSERT_GT(grandchild, 0);
  // Killed and reaped by init once orphaned: give it a bounded moment.
  for (int i = 0; i < 200 && ::kill(grandchild, 0) == 0; ++i) ::usleep(10000);
  // Signal 0 delivers nothing and only asks whether the process exists. The loop above waits at
  // most 200 times 10 ms, about two seconds.
  EXPECT_NE(::kill(grandchild, 0), 0);
}

TEST_F(FakeWorker, AMissingProgramIsASpawnFailureNamingTheShownPath) {
  // The path that is run and the path that is shown differ on purpose, so the message proves which
  // of them it uses.
  WorkerProgram p{dir_ / "missing", "/shown/path"};
  auto r = run_worker(p, "env", std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("spawn: could not start the PDF worker (/shown/path): No such file"))
      << r.error().message();
}

TEST(WorkerErrors, KindsAndTexts) {
  PdfWorkerError e;
  e.kind = PdfWorkerError::Kind::NoSelfExe;
  e.error = "gone";
  EXPECT_EQ(e.message(), "no-self-exe: could not find this app's own binary to spawn the PDF worker: gone");
  e.kind = PdfWorkerError::Kind::Timeout;
  e.limit = kRenderLimit;
  EXPECT_EQ(e.message(), "timeout: the PDF worker did not finish within 60s and was stopped \u2014 nothing was written");
  // The first argument is the exit code and the second the signal; a signal of 0 means the process
  // exited by itself.
  EXPECT_EQ(status_text(0, 9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(status_text(255, 0), "exit code: 255");
}

TEST(WorkerSwitch, OnlyExactlyTheWorkerArgumentSwitches) {
  struct Row {
    std::vector<const char*> argv;
    bool switches;
  };
  const std::vector<Row> rows = {
      {{"halm", "--render-pdf"}, true},
      {{"halm"}, false},
      {{"halm", "--render-pdf", "x"}, false},
      {{"halm", "--render-pdfx"}, false},
      {{"halm", "--render-pd"}, false},
      {{"halm", "x", "--render-pdf"}, false},
  };
  for (const auto& r : rows) {
    auto argv = r.argv;
    // A real argv ends with a null pointer that argc does not count, so the copy gets one and the
    // size comes from the original row.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    auto code = worker_mode_switch(static_cast<int>(r.argv.size()), argv.data());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code.has_value(), r.switches) << r.argv.size();
    // This test program links no renderer: the switch answers a usage record.
    if (code) {
      EXPECT_EQ(*code, 3);
      EXPECT_EQ(err, "{\"kind\":\"usage\",\"message\":\"this build has no PDF renderer\"}\n");
    }
  }
}

}  // namespace
}  // namespace halm::pdf
