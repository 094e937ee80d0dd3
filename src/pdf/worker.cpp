/*
 * Runs one PDF render in a child process and reduces whatever comes back to the PDF bytes or one
 * PdfWorkerError. The program comes from self_program, the envelope goes to the child's stdin, and
 * run_worker judges the result in a fixed order: spawn failure, timeout, bad exit, empty output.
 * On a bad exit the child's stderr decides between a refusal and a death. The same binary plays
 * both roles, so main has to call worker_mode_switch before its own work.
 */
#include "pdf/worker.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "app/bounded_child.h"
#include "common/os_io.h"
#include "common/record.h"
#include "common/text.h"

// The renderer child lives in its own library, which defines this entry; the
// switch reaches it through a weak reference so this library never depends on it.
extern "C" [[gnu::weak]] int halm_render_worker_main(int argc, const char* const* argv);

namespace halm::pdf {
namespace {

struct WireError {
  std::string kind;
  std::string message;
};

// The child's error record as the parent reads it: "kind" and "message" both
// required strings, other keys ignored, or a two-string array.
const wire::Kind<WireError>& wire_error_kind() {
  // Built on the first call and kept, so the reference handed out stays valid.
  static const auto k = wire::record(wire::RecordSpec<WireError>("WireError")
                                         .required("kind", &WireError::kind, wire::text())
                                         .required("message", &WireError::message, wire::text()));
  return k;
}

}  // namespace

// For Refused the kind comes from the child's own record, so the result is not limited to the
// fixed names below.
std::string worker_error_kind(const PdfWorkerError& e) {
  using K = PdfWorkerError::Kind;
  switch (e.kind) {
    case K::NoSelfExe: return "no-self-exe";
    case K::Spawn: return "spawn";
    case K::Timeout: return "timeout";
    case K::Refused: return e.record_kind;
    case K::WorkerDied: return "worker-died";
    case K::EmptyOutput: return "empty-output";
  }
  return "worker-died";
}

std::string worker_error_text(const PdfWorkerError& e) {
  using K = PdfWorkerError::Kind;
  switch (e.kind) {
    case K::NoSelfExe:
      return "could not find this app's own binary to spawn the PDF worker: " + e.error;
    case K::Spawn:
      return fmt::format("could not start the PDF worker ({}): {}", e.program, e.error);
    case K::Timeout:
      return fmt::format("the PDF worker did not finish within {}s and was stopped \u2014 nothing was written",
                         e.limit.count());
    case K::Refused:
      return "the PDF engine refused this document: " + e.record_message;
    case K::WorkerDied:
      return fmt::format("the PDF worker died with {} and said nothing this app can act on: {}", e.status,
                         e.stderr_text);
    case K::EmptyOutput:
      return "the PDF worker exited cleanly but produced no bytes";
  }
  return {};
}

std::string PdfWorkerError::message() const { return worker_error_kind(*this) + ": " + worker_error_text(*this); }

// The signal is looked at first, because a killed process has no exit code of its own. Signal 11
// gives "signal: 11 (SIGSEGV)"; a number without an abbreviation gives "unknown" in the brackets.
std::string status_text(int exit_code, int term_signal) {
  if (term_signal != 0) {
    const char* abbrev = ::sigabbrev_np(term_signal);
    return fmt::format("signal: {} ({})", term_signal, abbrev ? std::string("SIG") + abbrev : "unknown");
  }
  // Exit codes are 0 to 255 here, so the hexadecimal form of large codes never arises.
  return fmt::format("exit code: {}", exit_code);
}

std::expected<WorkerProgram, PdfWorkerError> self_program() {
  std::string shown(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", shown.data(), shown.size());
  // readlink cuts a long path without an error, so a completely filled buffer may hold only part
  // of it. Paths up to 4095 bytes pass; longer ones are reported as ENAMETOOLONG, since errno is
  // set only when n is negative.
  if (n < 0 || static_cast<std::size_t>(n) >= shown.size()) {
    PdfWorkerError e;
    e.kind = PdfWorkerError::Kind::NoSelfExe;
    e.error = os_io::os_error_text(n < 0 ? errno : ENAMETOOLONG);
    return std::unexpected(std::move(e));
  }
  // readlink adds no terminator, so its count is what ends the path.
  shown.resize(static_cast<std::size_t>(n));
  return WorkerProgram{"/proc/self/exe", std::move(shown)};
}

std::expected<std::string, PdfWorkerError> run_worker(const WorkerProgram& program, std::string envelope,
                                                      std::chrono::milliseconds limit) {
  bounded_child::Spec spec;
  spec.program = program.spawn;
  spec.args = {std::string(kWorkerArg)};
  spec.stdin_bytes = std::move(envelope);
  spec.timeout = limit;
  spec.poll = std::chrono::milliseconds(5);
  auto ran = bounded_child::run_child(spec);
  if (!ran) {
    PdfWorkerError e;
    e.kind = PdfWorkerError::Kind::Spawn;
    e.program = program.shown;
    e.error = ran.error().os_text();
    return std::unexpected(std::move(e));
  }
  auto& out = *ran;
  // Tested before the exit status: a child killed at the limit can also show a signal, and would
  // otherwise be reported as WorkerDied.
  if (out.timed_out) {
    PdfWorkerError e;
    e.kind = PdfWorkerError::Kind::Timeout;
    // The cast drops fractions, so a limit of 1500 ms is reported as 1s.
    e.limit = std::chrono::duration_cast<std::chrono::seconds>(limit);
    return std::unexpected(std::move(e));
  }
  if (out.term_signal != 0 || out.exit_code != 0) {
    // The child's stderr can hold any bytes, for instance after a crash in mid-write, so it is
    // made valid UTF-8 before it is parsed or shown.
    std::string err = text::lossy_utf8(out.err);
    auto record = wire::read_text(wire_error_kind(), err);
    PdfWorkerError e;
    if (record) {
      e.kind = PdfWorkerError::Kind::Refused;
      e.record_kind = std::move(record->kind);
      e.record_message = std::move(record->message);
    } else {
      e.kind = PdfWorkerError::Kind::WorkerDied;
      e.status = status_text(out.exit_code, out.term_signal);
      e.stderr_text = std::move(err);
    }
    return std::unexpected(std::move(e));
  }
  // Reached only after exit code 0, where stderr is not consulted.
  if (out.out.empty()) {
    PdfWorkerError e;
    e.kind = PdfWorkerError::Kind::EmptyOutput;
    return std::unexpected(std::move(e));
  }
  // out is a reference, so without the move the whole PDF would be copied.
  return std::move(out.out);
}

std::expected<std::string, PdfWorkerError> render_blocking(const WorkerProgram& program, std::string envelope) {
  return run_worker(program, std::move(envelope), kRenderLimit);
}

std::optional<int> worker_mode_switch(int argc, const char* const* argv) {
  if (argc != 2 || argv[1] == nullptr || std::string_view(argv[1]) != kWorkerArg) return std::nullopt;
  // An undefined weak symbol has a null address, so this tests whether the renderer was linked in.
  if (&halm_render_worker_main != nullptr) return halm_render_worker_main(argc, argv);
  // A build without the renderer answers the way a renderer refuses a bad call.
  std::fputs("{\"kind\":\"usage\",\"message\":\"this build has no PDF renderer\"}\n", stderr);
  std::fflush(stderr);
  // Being nonzero, the code makes run_worker read stderr, where the line above parses as a Refused
  // error of kind "usage".
  return 3;
}

}  // namespace halm::pdf
