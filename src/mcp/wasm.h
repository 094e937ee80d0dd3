// WebAssembly MCP modules: a page-supplied module run once in a metered
// sandbox (wabt's interpreter, fuel counted by code we add to the module).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/wasm_engine.h"  // the limits

namespace halm::mcp::wasm {

enum class ErrorKind { Compile, Instantiate, Abi, Trap, Output, Memory };

struct WasmRunError {
  ErrorKind kind;
  std::string detail;
  // The kind's fixed prefix followed by the detail.
  std::string text() const;
};

// The granted host capabilities: how many times "log" was granted.
struct Caps {
  int log = 0;
};
Caps caps_from(const std::optional<std::vector<std::string>>& texts);

class MemoryBudget;
// Runs the module (binary, or text when it lacks the binary magic) with the
// input, within the budget all runs share; answers the output bytes.
std::expected<std::string, WasmRunError> run(std::string_view module_bytes, std::string_view input, Caps caps);
std::expected<std::string, WasmRunError> run(std::string_view module_bytes, std::string_view input, Caps caps,
                                             MemoryBudget& budget);

// The command: base64 in, {"output_b64":...,"fuel_used":null} out, errors as text.
std::expected<std::string, std::string> run_command(std::string_view module_b64, std::string_view input_b64,
                                                    const std::optional<std::vector<std::string>>& caps);

// ---- the pieces, for tests and the benchmark

// Nesting of blocks deeper than kMaxNesting, found without wabt's parsers
// (which recurse, and crash on hostile depths).
bool text_nests_too_deep(std::string_view wat);
bool binary_nests_too_deep(std::string_view wasm);
// A text module's binary form: parsed and validated by wabt in a child
// process of its own (wasm_child.h), since its text parser ends the process
// on some malformed modules; a child that dies answers a compile error.
std::expected<std::string, WasmRunError> text_to_binary(std::string_view wat);
// What instrument() tells the run about the module it made.
struct Prepared {
  engine::Guards guards;
  std::uint64_t footprint = 0;  // bytes a run may take at most
};
// The module as the sandbox runs it: validated, its locals counted against
// their caps, with the fuel counter added (and the guards its calls need:
// of the locals on the call stack when its functions declare enough to
// matter, of the call depth when it calls through a table); a binary module
// either way.
std::expected<std::string, WasmRunError> instrument(std::string_view module_bytes, Prepared* prepared = nullptr);

// All runs in progress share one memory budget: a run holds its module's
// footprint from before the module is instantiated until it ends. A run that
// finds too little left waits up to `wait` for runs to end; past that, or when
// its footprint is over the whole budget, it is refused.
class MemoryBudget {
 public:
  MemoryBudget(std::uint64_t bytes, std::chrono::milliseconds wait) : total_(bytes), wait_(wait) {}
  class Hold {
   public:
    Hold(MemoryBudget* b, std::uint64_t n) : budget_(b), bytes_(n) {}
    Hold(Hold&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    MemoryBudget* budget_;
    std::uint64_t bytes_;
  };
  std::expected<Hold, WasmRunError> take(std::uint64_t bytes);

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::uint64_t total_, held_ = 0;
  std::chrono::milliseconds wait_;
};
inline constexpr std::uint64_t kRunsMemoryBudget = 1024ull << 20;
inline constexpr std::chrono::seconds kBudgetWait{30};
MemoryBudget& runs_budget();

}  // namespace halm::mcp::wasm
