// Command arguments from arbitrary bytes: the text is read by the strict JSON
// reader as the bridge reads a message, then every sampled command's
// argument readers run on the object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "command_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = halm::wire::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) fuzz_args::read_all(std::move(*v));
  return 0;
}
