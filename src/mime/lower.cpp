/*
 * Lower-cases UTF-8 text one character at a time. ASCII is mapped directly, and other characters,
 * apart from one special case, are looked up in a table of pairs by binary search, so the table
 * must be sorted by its first column.
 */
#include "mime/lower.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace halm::mime {

namespace detail {
extern const std::uint32_t kLowerPairs[][2];
extern const unsigned kLowerPairCount;
}  // namespace detail

std::string unicode_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += text::ascii_lower(static_cast<char>(b));
      ++i;
      continue;
    }
    // decode_char moves i on, so the start is kept for copying the original bytes when the table
    // has no pair.
    std::size_t start = i;
    char32_t c = text::decode_char(bytes, i);
    // The one mapping to two characters, which the table leaves out.
    if (c == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    const auto* begin = detail::kLowerPairs;
    const auto* end = detail::kLowerPairs + detail::kLowerPairCount;
    const auto* it = std::lower_bound(begin, end, c, [](const std::uint32_t(&p)[2], char32_t v) {
      return p[0] < v;
    });
    if (it != end && (*it)[0] == c) text::append_utf8(out, (*it)[1]);
    else out.append(bytes.substr(start, i - start));
  }
  return out;
}

}  // namespace halm::mime
