// RFC 2047 encoded words and the header-text decoding around them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/reader.h"
#include "mime/rfc2047.h"

using namespace halm;

// Hands the same raw bytes to five header decoders in turn and drops what they return, so only a
// crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)mime::decode_header_text(raw);
  (void)mime::raw_header_bytes_to_text(raw);
  (void)mime::decode_header_line_value(raw);
  (void)mime::normalise_message_id(raw);
  std::string out;
  (void)mime::decode_encoded_word(raw, out);
  return 0;
}
