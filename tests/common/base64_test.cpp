/*
 * Pins down two base64 decoders and the encoder they share an alphabet with. The strict decoder
 * accepts only canonical padded text, and its error texts are compared word for word, so a changed
 * message fails here. The lenient one skips white space and '=' wherever they stand but still
 * refuses foreign characters. Both report failure through the error side of their result.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

namespace b64 = halm::base64;

TEST(Base64, EncodeRoundTrip) {
  // The last case needs an explicit length because it holds a NUL. Its bits FF FE 00 split into
  // 63, 63, 56, 0, which gives "//4A".
  const std::string cases[][2] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode(c[0]), c[1]);
    auto d = b64::decode(c[1]);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, c[0]);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(b64::decode(b64::encode(all)).value(), all);
}

TEST(Base64, StrictErrorTexts) {
  // A last symbol is refused when its unused low bits are set: in "Zh==" the 'h' is 33 (100001),
  // and one output byte leaves its low four bits, 0001, over. 'g' is 32, so "Zg==" passes.
  const std::string cases[][2] = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9v\xC3\xA9", "Invalid symbol 195, offset 4."},
  };
  for (const auto& c : cases) {
    const auto r = b64::decode(c[0]);
    ASSERT_FALSE(r.has_value()) << c[0];
    EXPECT_EQ(r.error(), c[1]) << c[0];
  }
}

TEST(Base64, LenientSkipsWhiteSpaceAndFill) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Five symbols in "Zm9vY" make one full group and a lone 'Y'; its six bits cannot fill a byte
  // and are dropped without an error.
  const Case cases[] = {
      {"Zm9vYmFy", "foobar"},     {"Zm9v\r\nYmE=", "fooba"}, {"Zm9vYg", "foob"},
      {"Zm=9v", "foo"},           {"Zm9vY", "foo"},          {" \tZg\f=", "f"},
  };
  for (const auto& c : cases) EXPECT_EQ(b64::decode_lenient(c.in).value(), c.out) << c.in;
  EXPECT_EQ(b64::decode_lenient("ab-c").error(), "invalid base64 char: '-'");
  // The offending byte C3 is shown as the character U+00C3, which is C3 83 in UTF-8, so the
  // message stays valid text even for half a character.
  EXPECT_EQ(b64::decode_lenient("ab\xC3\xA9").error(), "invalid base64 char: '\xC3\x83'");
}

TEST(Base64, SymbolValues) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    EXPECT_EQ(b64::symbol_value(static_cast<unsigned char>(alphabet[i])), static_cast<int>(i)) << alphabet[i];
  for (int c : {int('='), int('-'), int('_'), int(' '), int('\n'), 0, 0x80, 0xFF})
    EXPECT_EQ(b64::symbol_value(static_cast<unsigned char>(c)), -1) << c;
}
