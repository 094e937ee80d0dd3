// Runs one of the sibling product's shell scripts with its output read line by
// line while it runs.
//
// The child is started as bounded_child starts one (its own process group, by
// argv only, default signal dispositions, standard input from /dev/null, no
// other descriptor of ours). At the time limit the whole group is ended. Once
// the script itself has exited, what its pipes still hold is read for at most
// kPipeGrace (then at most bounded_child::kDrainAfterStop more) and the pipes
// are closed: a process that keeps them open (the daemon a restart started) is
// neither waited for nor killed, even when it keeps writing.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/bounded_child.h"

namespace halm::zanu {

inline constexpr std::chrono::seconds kPipeGrace{2};

enum class Pipe { Out, Err };

struct ScriptOutcome {
  bool timed_out = false;
  // The exit code as a signed 32-bit value; a script ended by a signal reports
  // minus the signal's number. None when timed out or when waiting failed.
  std::optional<int> exit_code;
  std::optional<std::error_code> wait_error;
};

// Called from the two reader threads: one line of either pipe, without its
// trailing CR and LF bytes, decoded as UTF-8 with U+FFFD for invalid bytes.
using LineSink = std::function<void(Pipe, std::string line)>;

std::expected<ScriptOutcome, bounded_child::RunError> run_script(const bounded_child::Spec& spec, const LineSink& sink,
                                                                  std::chrono::milliseconds poll);

// Cuts a byte stream into lines as the readers do: every complete line
// (through its LF) is handed to `line` and removed from `buffer`.
void take_lines(std::string& buffer, const std::function<void(std::string)>& line);
// A line's text: trailing CR and LF bytes removed, then decoded lossily.
std::string line_text(std::string_view raw);

}  // namespace halm::zanu
