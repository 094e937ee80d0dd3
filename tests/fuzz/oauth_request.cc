// The OAuth loopback listener's reading of the redirect's request line: the
// method and path, the query's code, state and error fields, and the URL
// decoding under them. Whatever the line holds, the values handed to the
// page are UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/oauth_loopback.h"
#include "common/text.h"

using namespace halm;
namespace ol = halm::accounts::oauth_loopback;

namespace {

void utf8_or_abort(const std::optional<std::string>& s) {
  if (s && !text::validate_utf8(*s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)ol::method_and_path(line);
  const auto r = ol::parse_callback(line);
  utf8_or_abort(r.code);
  utf8_or_abort(r.state);
  utf8_or_abort(r.error);
  utf8_or_abort(r.error_description);
  if (!text::validate_utf8(ol::url_decode(line))) std::abort();
  return 0;
}
