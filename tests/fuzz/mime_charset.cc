// Character-set decoding: the input is "label NUL bytes"; without a NUL the
// whole input is decoded under each of a few labels mail often names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "mime/charset.h"

using namespace halm;

namespace {

void decode(std::string_view bytes, std::string_view label) {
  auto r = mime::decode_charset(bytes, label);
  if (r ? !text::validate_utf8(*r) : r.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto nul = raw.find('\0'); nul != std::string_view::npos) {
    decode(raw.substr(nul + 1), raw.substr(0, nul));
  } else {
    for (std::string_view label : {"utf-8", "iso-2022-jp", "shift_jis", "gb18030", "utf-16", "utf-7", "koi8-r", "big5"})
      decode(raw, label);
  }
  if (!text::validate_utf8(mime::decode_windows_1252(raw))) std::abort();
  return 0;
}
