// Runs a module through the WebAssembly sandbox (instrumentation, fuel, wabt's
// interpreter) and prints the wall time of each run in seconds, one per line.
// With --compile it times the preparation alone (text or binary to the
// metered binary), without running anything.
// usage: wasm_bench [--compile] <module.wat|module.wasm> [runs]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mcp/wasm.h"

int main(int argc, char** argv) {
  const bool compile_only = argc > 1 && std::string(argv[1]) == "--compile";
  if (compile_only) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: wasm_bench [--compile] <module> [runs]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string module = ss.str();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = [&]() -> std::string {
      if (compile_only) {
        auto r = halm::mcp::wasm::instrument(module);
        return r ? "" : r.error().text();
      }
      auto r = halm::mcp::wasm::run(module, "", {});
      return r ? "" : r.error().text();
    }();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %s\n", took.count(), error.empty() ? "ok" : error.c_str());
  }
  return 0;
}
