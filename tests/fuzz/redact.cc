// Report redaction over hostile text, up to 1 MB. With the first byte's top
// bit set, the two first bytes say how often the rest repeats, so a short
// pattern grows to the sizes where a rule that backtracks would take more
// than linear time (the run's 2 s per-input limit is the check); otherwise
// the rest is the text as it is. JSON input also goes through the value form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/wire.h"
#include "diagnostics/redact.h"

using namespace halm;
namespace br = halm::diagnostics::bug_report;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  constexpr std::size_t kMaxBytes = 1 << 20;
  const std::string_view unit(reinterpret_cast<const char*>(data + 2), size - 2);
  std::size_t times = (data[0] & 0x80) ? 1 + ((std::size_t{data[0]} << 8 | data[1]) & 0x3fff) : 1;
  if (!unit.empty()) times = std::min(times, std::max<std::size_t>(1, kMaxBytes / unit.size()));
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text.append(unit);

  const std::string out = br::redact(text);
  if (!text::validate_utf8(out)) std::abort();
  if (auto v = wire::parse(unit)) {
    br::redact_json(*v);
    if (!wire::parse(wire::write_compact(*v))) std::abort();
  }
  return 0;
}
