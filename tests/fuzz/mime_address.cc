// Address lists (mailboxes, groups, encoded display names, obsolete routes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mime/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = halm::mime::parse_address_list(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r && r.error().empty()) std::abort();
  return 0;
}
