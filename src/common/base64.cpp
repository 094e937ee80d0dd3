/*
 * Converts between bytes and base64 text, with a strict and a lenient decoder. Both decoders send
 * runs of clean symbols through decode_quads, which looks four symbols up at a time in a table
 * built at compile time and stops at the first quad it can't take. The strict one then works out
 * the exact fault or handles the final padded quad, while the lenient one steps over the odd byte
 * and goes on. Errors come back as text, not as exceptions.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"

namespace halm::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char b) {
  return fmt::format("Invalid symbol {}, offset {}.", b, offset);
}

}  // namespace

// The padding sign '=' is not in the alphabet, so it gives -1 like any other foreign byte.
int symbol_value(unsigned char c) { return kTable[c] == kInvalid ? -1 : kTable[c]; }

// Returns the number of input bytes used, a multiple of four, and writes three bytes for every
// four used; `out` must have that room. "TWFu" gives 19, 22, 5, 46 and so the bytes "Man". A tail
// shorter than four is left to the caller.
std::size_t decode_quads(const unsigned char* in, std::size_t len, unsigned char* out) {
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    // Valid values are below 64; kInvalid has the top bits set.
    if ((a | b | c | d) & 0xC0) break;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<unsigned char>(n >> 16);
    out[1] = static_cast<unsigned char>(n >> 8);
    out[2] = static_cast<unsigned char>(n);
    out += 3;
  }
  return i;
}

std::string encode(std::string_view bytes) {
  // Rounds up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
    o += 4;
  }
  const std::size_t rest = len - i;
  if (rest > 0) {
    // The second byte is read only if it exists. For "M" alone the top bits give 19 and 16, so the
    // result is "TQ==".
    const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0u);
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

// The checks run in the order of the reference decoder this system's peers
// use, so the first fault reported is the same one: a trailing stray byte,
// then invalid symbols of the complete leading quads, then the final quad.
std::expected<std::string, std::string> decode(std::string_view text) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  if (rem == 1) {
    const unsigned char last = at(len - 1);
    if (last != '=' && kTable[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }
  std::size_t body = len - rem;
  // A text of full length keeps its last quad back, as that one may hold padding: length 8 gives a
  // body of 4. With length 6 the two left over are already the final quad.
  if (rem == 0 && body >= 4) body -= 4;

  std::string out(body / 4 * 3 + 3, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t done = decode_quads(reinterpret_cast<const unsigned char*>(text.data()), body, o);
  if (done < body) {
    // The quad at `done` holds at least one invalid symbol, and this finds the first, so the loop
    // always returns.
    for (std::size_t k = done; k < done + 4; ++k)
      if (kTable[at(k)] == kInvalid) return std::unexpected(invalid_symbol(k, at(k)));
  }
  out.resize(body / 4 * 3);

  // The final quad, which may carry padding.
  std::size_t morsels = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint8_t vals[4] = {0, 0, 0, 0};
  for (std::size_t k = body; k < len; ++k) {
    const unsigned char b = at(k);
    const std::size_t idx = k - body;
    if (b == '=') {
      if (idx < 2) return std::unexpected(invalid_symbol(k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding is blamed on the first '=' and not on the symbol itself.
    if (pads > 0) return std::unexpected(invalid_symbol(first_pad, '='));
    last_symbol = b;
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(k, b));
    vals[morsels++] = v;
  }
  if (len > 0 && morsels < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + morsels));
  // Padding is required: "TQ" has two symbols and no pads and is refused, while "TQ==" adds up to
  // four.
  if ((pads + morsels) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t bytes_out = morsels * 6 / 8;
  const std::uint32_t n = (std::uint32_t{vals[0]} << 26) | (std::uint32_t{vals[1]} << 20) |
                          (std::uint32_t{vals[2]} << 14) | (std::uint32_t{vals[3]} << 8);
  // Covers the bits below the output bytes, which must be zero. "TQ==" passes, but in "TR==" the R
  // is 17, whose lowest bit is left over, so it is refused.
  const std::uint32_t mask = bytes_out == 0 ? ~0u : (~0u >> (bytes_out * 8));
  if (morsels > 0 && (n & mask) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
  }
  for (std::size_t k = 0; k < bytes_out; ++k) out += static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
  return out;
}

// Skips white space and '=' wherever they stand, so line breaks and missing padding are no error.
// Any other foreign byte ends the decoding.
std::expected<std::string, std::string> decode_lenient(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  std::uint32_t acc = 0;
  int count = 0;
  std::size_t i = 0;
  while (i < len) {
    // The fast path may start only on a group boundary, because symbols already held in `acc`
    // would otherwise be passed over. If it stops at once, the code below still uses one byte, so
    // the loop moves on.
    if (count == 0) {
      const std::size_t n = decode_quads(p + i, len - i, o);
      i += n;
      o += n / 4 * 3;
      if (i == len) break;
    }
    const unsigned char b = p[i++];
    if (b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ' || b == '=') continue;
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) {
      // A byte of a multi-byte character shows as the character of that code.
      std::string shown;
      text::append_utf8(shown, static_cast<char32_t>(b));
      return std::unexpected(fmt::format("invalid base64 char: '{}'", shown));
    }
    acc = (acc << 6) | v;
    if (++count == 4) {
      *o++ = static_cast<unsigned char>((acc >> 16) & 0xFF);
      *o++ = static_cast<unsigned char>((acc >> 8) & 0xFF);
      *o++ = static_cast<unsigned char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  // Two symbols left over hold 12 bits and give one byte, three hold 18 and give two; the spare
  // low bits are dropped. A single one has too few bits for a byte and adds nothing.
  if (count == 2) {
    *o++ = static_cast<unsigned char>((acc >> 4) & 0xFF);
  } else if (count == 3) {
    *o++ = static_cast<unsigned char>((acc >> 10) & 0xFF);
    *o++ = static_cast<unsigned char>((acc >> 2) & 0xFF);
  }
  out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

}  // namespace halm::base64
