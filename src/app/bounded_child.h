// Child processes with a deadline; on time-out the whole process tree ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halm::bounded_child {

struct Spec {
  std::filesystem::path program;       // absolute path, never looked up through a shell
  std::vector<std::string> args;       // argv[1..]
  std::optional<std::filesystem::path> cwd;
  std::optional<std::vector<std::string>> env;  // full "K=V" list; none = inherit
  std::string stdin_bytes;             // written to the child, then closed
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds poll{25};
};

struct Outcome {
  bool timed_out = false;
  int exit_code = -1;       // valid when exited normally
  int term_signal = 0;      // non-zero when killed by a signal
  std::string out;          // collected standard output
  std::string err;          // collected standard error
};

// Runs the child in its own process group, collects both output pipes on their
// own threads, and kills the group when the deadline passes.
std::expected<Outcome, std::string> run(const Spec& spec);

// Whole seconds 1..86400 from the named environment variable, else the default.
std::chrono::seconds env_timeout_secs(const char* var, std::chrono::seconds dflt);

}  // namespace halm::bounded_child
