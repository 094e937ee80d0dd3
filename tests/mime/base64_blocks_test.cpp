// The block decoders against the byte-at-a-time reference, over random
// inputs built from the bytes that matter: symbols, padding, line breaks,
// blanks and bytes outside the alphabet.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "mime/mime.h"

namespace {

using namespace halm;

// Reference decoders: the byte-at-a-time forms these replaced, kept here to
// show the block decoders answer exactly as they did.
namespace ref {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the symbol values 0 to 63, so one table lookup both classifies and translates a
// byte. '=' is not in the alphabet and maps here too, so each decoder has to deal with padding
// before it trusts the lookup.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  // The index goes through unsigned char because the table covers all 256 byte values and a plain
  // char may be signed.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();
// The byte is printed as a number, so a stray '=' at offset 2 reads "Invalid symbol 61, offset 2."
// The tests compare these texts as well as the decoded bytes.
std::string invalid_symbol(std::size_t offset, unsigned char b) {
  return fmt::format("Invalid symbol {}, offset {}.", b, offset);
}
std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // The tail is shifted up as if zero bytes followed it. "M" (0x4D) gives n = 0x4D0000, whose top
  // two groups are 19 and 16, hence "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict form: padding is required, may stand only in the last quad, and the unused bits of the
// last symbol must be zero. The order of the checks decides which error is reported when the input
// has several.
std::expected<std::string, std::string> decode(std::string_view text) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  // A lone trailing byte outside the alphabet is reported ahead of any bad byte earlier in the
  // text. '=' is exempt here and gets rejected by the final loop, after the body has been scanned.
  if (rem == 1) {
    const unsigned char last = at(len - 1);
    if (last != '=' && kTable[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }
  std::size_t body = len - rem;
  // Holds back the last full quad, since padding may sit there: length 8 gives body 4, length 6
  // also gives 4, and length 4 gives 0.
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t q = 0; q < body; q += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = kTable[at(q + k)];
      // '=' fails here as well, so padding before the final quad is an invalid symbol.
      if (v == kInvalid) return std::unexpected(invalid_symbol(q + k, at(q + k)));
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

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
      // A quad needs two symbols to yield one byte, so padding cannot start in its first two
      // places.
      if (idx < 2) return std::unexpected(invalid_symbol(k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding blames the padding: "QQ=A" reports the '=' at offset 2, not the 'A'.
    if (pads > 0) return std::unexpected(invalid_symbol(first_pad, '='));
    last_symbol = b;
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(k, b));
    vals[morsels++] = v;
  }
  // Reached with a single valid symbol left over: "AAAAA" has body 4 and one morsel, so the length
  // reported is 5. Empty input passes and decodes to nothing.
  if (len > 0 && morsels < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + morsels));
  // Unpadded "QQ" and half-padded "QQ=" both stop here.
  if ((pads + morsels) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t bytes_out = morsels * 6 / 8;
  // Packs the symbols from the top bit down, so the output bytes are the high bytes of n and
  // whatever lies below them is spare.
  const std::uint32_t n = (std::uint32_t{vals[0]} << 26) | (std::uint32_t{vals[1]} << 20) |
                          (std::uint32_t{vals[2]} << 14) | (std::uint32_t{vals[3]} << 8);
  // Covers the bits below the output bytes. "QQ==" gives n = 0x41000000 and decodes to "A"; "QR=="
  // gives 0x41100000, whose leftover 0x100000 makes 'R' (82) an invalid last symbol at offset 1.
  const std::uint32_t mask = bytes_out == 0 ? ~0u : (~0u >> (bytes_out * 8));
  if (morsels > 0 && (n & mask) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
  }
  for (std::size_t k = 0; k < bytes_out; ++k) out += static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
  return out;
}

// Skips '=' wherever it stands without ending the quantum, so "QQ==QQ==" decodes as the four
// symbols "QQQQ" to three bytes, where decode_mime yields "AA".
std::expected<std::string, std::string> decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4 + 3);
  std::uint32_t acc = 0;
  int count = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ' || b == '=') continue;
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) {
      // A byte of a multi-byte character shows as the character of that code.
      std::string shown;
      halm::text::append_utf8(shown, static_cast<char32_t>(b));
      return std::unexpected(fmt::format("invalid base64 char: '{}'", shown));
    }
    acc = (acc << 6) | v;
    if (++count == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  // Two symbols hold 12 bits, one byte and 4 spare; three hold 18, two bytes and 2 spare. Spare
  // bits are dropped unchecked, and a single leftover symbol is ignored without an error.
  if (count == 2) {
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (count == 3) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

// Here padding closes a quantum, so separately padded pieces joined together decode one after
// another. Unlike decode_lenient, it skips foreign bytes but refuses a quantum of one symbol.
std::expected<std::string, std::string> decode_mime(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int n = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      // Padding ends the current quantum; a further quantum may follow.
      if (n == 2) out += static_cast<char>((acc >> 4) & 0xFF);
      else if (n == 3) {
        out += static_cast<char>((acc >> 10) & 0xFF);
        out += static_cast<char>((acc >> 2) & 0xFF);
      } else if (n == 1) {
        return std::unexpected(std::string("base64 quantum of a single symbol before padding"));
      }
      // With n back at 0, the second '=' of "==" and any further padding add nothing.
      acc = 0;
      n = 0;
      continue;
    }
    const int v = (kTable[c] == kInvalid ? -1 : int(kTable[c]));
    if (v < 0) continue;  // line breaks, blanks and stray bytes are skipped, as mail readers do
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // Text may end without padding; the remainder is flushed just as '=' would have done.
  if (n == 1) return std::unexpected(std::string("base64 text ends with a single dangling symbol"));
  if (n == 2) out += static_cast<char>((acc >> 4) & 0xFF);
  if (n == 3) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

}  // namespace ref

std::string random_text(std::mt19937& rng, bool mostly_clean) {
  static const std::string kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The explicit length of 13 takes in the literal's terminating NUL, so a zero byte is among the
  // foreign bytes.
  static const std::string kOthers = std::string("=\r\n \t\f-_.\x80\xFF\xE2", 13);
  std::uniform_int_distribution<int> len(0, 140), pick(0, 99);
  std::string s;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) {
    const int r = pick(rng);
    // At 80 percent symbols most longer texts hit an error early; at 97 percent more of them run
    // through long stretches of plain symbols first.
    if (r < (mostly_clean ? 97 : 80)) s += kSymbols[static_cast<std::size_t>(pick(rng)) % kSymbols.size()];
    else s += kOthers[static_cast<std::size_t>(pick(rng)) % kOthers.size()];
  }
  return s;
}

TEST(Base64Blocks, DecodersAnswerAsTheByteAtATimeFormsDid) {
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 60000; ++i) {
    const std::string in = random_text(rng, i % 2 == 0);
    // Comparing the whole expected value checks the error text and its offset too, not just
    // success. The input is printed escaped because it holds control and non-ASCII bytes.
    ASSERT_EQ(base64::decode(in), ref::decode(in)) << fmt::format("{:?}", in);
    ASSERT_EQ(base64::decode_lenient(in), ref::decode_lenient(in)) << fmt::format("{:?}", in);
    ASSERT_EQ(mime::decode_base64_mime(in), ref::decode_mime(in)) << fmt::format("{:?}", in);
  }
}

TEST(Base64Blocks, EncodeAnswersAsBeforeAndRoundTrips) {
  std::mt19937 rng(7);
  // Lengths from 0 to 70 cover all three remainders modulo 3, and so no padding, "=" and "==".
  std::uniform_int_distribution<int> len(0, 70), byte(0, 255);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(static_cast<std::size_t>(len(rng)), '\0');
    for (auto& c : bytes) c = static_cast<char>(byte(rng));
    const std::string e = base64::encode(bytes);
    ASSERT_EQ(e, ref::encode(bytes));
    ASSERT_EQ(base64::decode(e).value(), bytes);
    ASSERT_EQ(mime::decode_base64_mime(e).value(), bytes);
  }
}

}  // namespace
