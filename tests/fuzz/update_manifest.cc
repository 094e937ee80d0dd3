// The update manifest reader (top-level or per-platform form, the signature
// as .minisig text or its Base64) and the version order it feeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/minisign.h"
#include "shell/updater.h"

using namespace halm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  for (std::string_view target : {"linux-x86_64", "x86_64-unknown-linux-gnu"}) {
    auto u = updater::parse_manifest(json, target);
    if (!u) {
      if (u.error().empty()) std::abort();
      continue;
    }
    // The order is total and consistent on whatever version a server names.
    const int ab = updater::compare_versions(u->version, "1.2.3"), ba = updater::compare_versions("1.2.3", u->version);
    if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) std::abort();
    if (updater::compare_versions(u->version, u->version) != 0) std::abort();
    (void)minisign::parse_signature(u->signature);
  }
  return 0;
}
