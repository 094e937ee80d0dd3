// Work on hostile input in a forked child of its own: wabt's text parser ends
// the process on some malformed modules (failed assertions), and no check in
// front of it can know every such shape. The child shares nothing with this
// process once it starts (no descriptors but its answer pipe, default signal
// handling, no core dump), runs under limits of memory and CPU time, and is
// killed at a deadline; however it ends, this process lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace halm::mcp::wasm::child {

struct Limits {
  std::chrono::milliseconds deadline{10000};  // wall time, the CPU limit too
  std::uint64_t memory = 512ull << 20;        // address space beyond the image it was forked from
};

// How a child ended that gave no answer.
struct Failure {
  enum class Kind { Start, TimedOut, OutOfMemory, Died };
  Kind kind = Kind::Died;
  std::string detail;  // Start: the system's error; Died: "signal SIGABRT", "exit code 1"
};

// Runs `body` in a forked child and answers the bytes it returned. A body
// that throws std::bad_alloc (its memory limit) answers OutOfMemory; one that
// throws anything else, kills itself, or exits answers Died.
//
// Only `body` runs in the child: it must not wait on anything another
// thread of this process might hold (it may allocate: the C library makes
// its allocator safe across fork).
std::expected<std::string, Failure> run(const Limits& limits, const std::function<std::string()>& body);

}  // namespace halm::mcp::wasm::child
