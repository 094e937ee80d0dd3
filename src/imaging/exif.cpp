#include <cstring>

#include "imaging/codecs.h"

namespace halm::imaging::detail {

// APP1: "Exif\0\0", then a TIFF header ("II*\0" or "MM\0*", offset of IFD0),
// then IFD0: a 16-bit entry count and 12-byte entries (tag, type, count, value).
int exif_orientation(std::span<const std::uint8_t> app1) {
  if (app1.size() < 6 + 8 || std::memcmp(app1.data(), "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* t = app1.data() + 6;
  const std::size_t n = app1.size() - 6;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') le = true;
  else if (t[0] == 'M' && t[1] == 'M') le = false;
  else return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return le ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return le ? t[at] | (t[at + 1] << 8) | (t[at + 2] << 16) | (std::uint32_t{t[at + 3]} << 24)
              : (std::uint32_t{t[at]} << 24) | (t[at + 1] << 16) | (t[at + 2] << 8) | t[at + 3];
  };
  if (u16(2) != 42) return 1;
  const std::size_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if (e + 12 > n) return 1;
    if (u16(e) != 0x0112) continue;
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 1;  // SHORT, one value, stored in place
    const std::uint32_t v = u16(e + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

}  // namespace halm::imaging::detail
