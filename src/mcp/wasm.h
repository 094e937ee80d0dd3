// WebAssembly MCP modules: a page-supplied module run once in a metered
// sandbox (wabt's interpreter, fuel counted by code we add to the module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/wasm_engine.h"  // the limits

namespace halm::mcp::wasm {

enum class ErrorKind { Compile, Instantiate, Abi, Trap, Output };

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

// Runs the module (binary, or text when it lacks the binary magic) with the
// input; answers the output bytes.
std::expected<std::string, WasmRunError> run(std::string_view module_bytes, std::string_view input, Caps caps);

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
// The module as the sandbox runs it: validated, its locals counted against
// their caps, with the fuel counter added (and, when its functions declare
// enough locals to matter, the guard of the locals on the call stack, which
// sets *locals_guard); a binary module either way.
std::expected<std::string, WasmRunError> instrument(std::string_view module_bytes, bool* locals_guard = nullptr);

}  // namespace halm::mcp::wasm
