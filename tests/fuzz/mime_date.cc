// RFC 5322 dates, obsolete forms included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mime/date.h"

// Parses the whole input as one date and aborts if a refusal has empty error text; parsed dates go
// unchecked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = halm::mime::parse_rfc5322_date(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r && r.error().empty()) std::abort();
  return 0;
}
