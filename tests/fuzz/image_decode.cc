// The image decoders on arbitrary bytes: every format sniffed, BMP as the
// fallback, and the decode that fits the picture into a small box.
#include <cstddef>
#include <cstdint>

#include "imaging/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halm::imaging::DecodeOptions o;
  // Keeps each run small (a 16-megapixel picture takes over a second to
  // decode three times under the sanitizers); the check is the same at any cap.
  o.max_pixel_bytes = 16u << 20;
  for (auto fallback : {halm::imaging::Format::Unknown, halm::imaging::Format::Bmp}) {
    auto d = halm::imaging::decode_bytes({data, size}, o, fallback);
    if (d) {
      volatile std::uint8_t sink = d->image.pixels.empty() ? 0 : d->image.pixels.back();
      (void)sink;
    }
  }
  o.fit_box = 64;
  (void)halm::imaging::decode_bytes({data, size}, o);
  return 0;
}
