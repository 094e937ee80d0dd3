// The strict JSON reader on arbitrary bytes. A document it takes must write
// back (compact and pretty) to text that reads to the same value, and a typed
// read of any document answers a value or an error text, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/record.h"
#include "common/wire.h"

using namespace halm;

namespace {

void same_or_abort(const wire::Value& a, std::string_view written) {
  auto back = wire::parse(written);
  if (!back || !(*back == a)) {
    std::fprintf(stderr, "written form does not read back: %.*s\n", static_cast<int>(written.size()), written.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = wire::parse(text);
  if (v) {
    same_or_abort(*v, wire::write_compact(*v));
    same_or_abort(*v, wire::write_pretty(*v));
    (void)wire::unexpected(*v);
  } else if (v.error().message.empty()) {
    std::abort();
  }
  // Typed reads over the same text: each answers a value or a message.
  static const auto kinds_any = wire::map(wire::any_json());
  static const auto kinds_list = wire::list(wire::optional(wire::f64()));
  static const auto kinds_pair = wire::pair(wire::i64(), wire::list(wire::text()));
  if (auto r = wire::read_text(kinds_any, text); !r && r.error().empty()) std::abort();
  if (auto r = wire::read_text(kinds_list, text); !r && r.error().empty()) std::abort();
  if (auto r = wire::read_text(kinds_pair, text); !r && r.error().empty()) std::abort();
  return 0;
}
