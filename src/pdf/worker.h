// The parent side of one render: start this program again as the renderer
// child, feed it the envelope, wait at most the limit, and turn what it said
// into the PDF bytes or one failure.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace halm::pdf {

inline constexpr std::string_view kWorkerArg = "--render-pdf";
inline constexpr std::chrono::seconds kRenderLimit{60};

struct PdfWorkerError {
  enum class Kind { NoSelfExe, Spawn, Timeout, Refused, WorkerDied, EmptyOutput };
  Kind kind = Kind::EmptyOutput;
  std::string program;       // Spawn: the program path as shown
  std::string error;         // NoSelfExe, Spawn: the system's text
  std::chrono::seconds limit{};  // Timeout
  std::string record_kind;   // Refused
  std::string record_message;
  std::string status;        // WorkerDied: "exit code: 1", "signal: 11 (SIGSEGV)"
  std::string stderr_text;   // WorkerDied

  // "<kind>: <message>", the text the page receives.
  std::string message() const;
};

std::string worker_error_kind(const PdfWorkerError& e);
std::string worker_error_text(const PdfWorkerError& e);

// The program to start and the path its spawn failure names. The renderer is
// started from the running image itself, so a program file replaced by an
// update never pairs this parent with another build's child.
struct WorkerProgram {
  std::filesystem::path spawn;
  std::string shown;
};
std::expected<WorkerProgram, PdfWorkerError> self_program();

// "exit code: N" for a normal exit, "signal: N (SIGNAME)" for a kill.
std::string status_text(int exit_code, int term_signal);

// Runs the child with exactly the argument "--render-pdf" (its own process
// group, no descriptor but the three pipes), polls every 5 ms, and at the limit
// kills the whole group. Blocking.
std::expected<std::string, PdfWorkerError> run_worker(const WorkerProgram& program, std::string envelope,
                                                      std::chrono::milliseconds limit);

// run_worker with the 60 s limit: the body pdf_render runs on the blocking pool.
std::expected<std::string, PdfWorkerError> render_blocking(const WorkerProgram& program, std::string envelope);

// Called first thing in main: with exactly [exe, "--render-pdf"] the process is
// the renderer child and the answer is its exit code; otherwise none.
std::optional<int> worker_mode_switch(int argc, const char* const* argv);

}  // namespace halm::pdf
