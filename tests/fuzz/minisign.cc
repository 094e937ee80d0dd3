// Minisign public keys and signatures as the updater reads them, and the
// check of a signature over a message. Input: "key NUL signature NUL
// message"; each piece is also read whole. A signature that holds for the
// message must fail for the message with one more byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/minisign.h"

using namespace halm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)minisign::parse_public_key(in);
  (void)minisign::parse_signature(in);
  const std::size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  const std::size_t b = in.find('\0', a + 1);
  const std::string_view key_text = in.substr(0, a);
  const std::string_view sig_text = in.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  const std::string_view message = b == std::string_view::npos ? std::string_view() : in.substr(b + 1);
  auto key = minisign::parse_public_key(key_text);
  auto sig = minisign::parse_signature(sig_text);
  if (!key && key.error().empty()) std::abort();
  if (!sig && sig.error().empty()) std::abort();
  if (key && sig) {
    auto v = minisign::verify(*key, *sig, message);
    if (!v && v.error().empty()) std::abort();
    if (v && minisign::verify(*key, *sig, std::string(message) + "\n")) std::abort();
  }
  return 0;
}
