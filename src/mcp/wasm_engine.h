// The interpreter side of a WebAssembly run, behind a plain interface: wabt's
// interpreter headers compile only as C++17, so this is all the rest sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace halm::mcp::wasm {

inline constexpr std::int64_t kFuel = 100'000'000;
inline constexpr std::uint64_t kMaxPages = 256;  // 16 MiB of linear memory
inline constexpr std::uint64_t kMaxTableElements = 1'000'000;
inline constexpr std::uint64_t kOutputCap = 4 * 1024 * 1024;
inline constexpr int kMaxNesting = 1024;
inline constexpr std::size_t kMaxLogLines = 1000;
inline constexpr std::size_t kMaxLogBytes = 4096;
// Locals live on the interpreter's value stack, apart from the memory cap: a
// function may declare at most this many (its parameters included), and all
// the frames of one call stack together at most kMaxStackLocals.
inline constexpr std::uint64_t kMaxFunctionLocals = 50'000;
inline constexpr std::uint64_t kMaxStackLocals = 2'000'000;
// The interpreter's call stack holds this many frames (checked where it is run).
inline constexpr std::uint64_t kCallFrames = 1638;

}  // namespace halm::mcp::wasm

namespace halm::mcp::wasm::engine {

enum class Kind { Ok, Compile, Instantiate, Abi, Trap, Output };

struct Outcome {
  Kind kind = Kind::Ok;
  std::string detail;  // the error's detail
  std::string output;  // the guest's output bytes
};

// The guards instrument() may add to a module, each a private global placed
// after the module's own: the depth guard, then the locals guard, then the
// fuel counter, which is always there and always last.
struct Guards {
  bool locals = false;  // the locals on the call stack
  bool depth = false;   // the frames on the call stack
};

// Receives the bytes a guest passed to host_log, already checked to lie inside
// its memory (a negative length counts as none).
using LogSink = std::function<void(std::string_view bytes)>;

// Runs an instrumented binary (see instrument()) with the input: memory and
// tables capped, "host.host_log" linked once per grant, then the guest ABI.
Outcome run_metered(std::string_view metered, std::string_view input, int log_grants, const LogSink& log,
                    Guards guards = {});

}  // namespace halm::mcp::wasm::engine
