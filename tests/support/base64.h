// Base64 for tests that hand bytes to the page and read its answers.
#pragma once

#include <cstring>
#include <string>

namespace halm::testing {

inline std::string b64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i rather than subtracting from size() keeps empty and one-byte input from wrapping
  // the unsigned size; one or two bytes may remain for the padded branches.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the unsigned char casts, bytes from 0x80 up could sign-extend and spoil the higher
    // bits.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string unb64(const std::string& s) {
  std::string out;
  // bits is the count of undecoded bits less 8, so a byte is ready at zero: for "TQ==", T gives
  // -2, Q gives 4, and 1232 >> 4 is 77, 'M'.
  int val = 0, bits = -8;
  for (char c : s) {
    const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = std::strchr(k, c);
    // Padding and line breaks are skipped; strchr also matches the terminator, hence the zero
    // test.
    if (!p || c == 0) continue;
    val = (val << 6) + int(p - k);
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace halm::testing
