// WebAssembly module preparation on arbitrary module bytes: the nesting
// checks that run before wabt's recursive parsers, then validation and the
// fuel pass. Text is parsed in a forked child (its faults answer a compile
// error), and the binary it answers goes through the same checks here. A
// module the pass accepts must come out as a valid binary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/wasm.h"

using namespace halm::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)wasm::text_nests_too_deep(bytes);
  (void)wasm::binary_nests_too_deep(bytes);
  auto m = wasm::instrument(bytes);
  if (!m) {
    if (m.error().text().empty()) std::abort();
    return 0;
  }
  if (m->size() < 8 || m->compare(0, 4, std::string("\0asm", 4)) != 0) std::abort();
  (void)wasm::caps_from(std::nullopt);
  return 0;
}
