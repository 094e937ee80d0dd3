// Runs a module through the WebAssembly sandbox (instrumentation, fuel, wabt's
// interpreter) and prints the wall time of each run in seconds, one per line.
// usage: wasm_bench <module.wat|module.wasm> [runs]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mcp/wasm.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wasm_bench <module> [runs]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string module = ss.str();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = halm::mcp::wasm::run(module, "", {});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %s\n", took.count(), r ? "ok" : r.error().text().c_str());
  }
  return 0;
}
