#include <gtest/gtest.h>

#include <string>

#include "common/hash.h"

namespace h = halm::hash;

TEST(Hash, Sha256KnownAnswers) {
  EXPECT_EQ(h::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(h::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  h::Sha256 inc;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) inc.update(chunk);
  const auto d = inc.finish();
  EXPECT_EQ(h::hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Hash, HexIsLowerCase) { EXPECT_EQ(h::hex(std::string_view("\x00\xAB\xFF", 3)), "00abff"); }

TEST(Hash, SipHash13ZeroKeys) {
  struct Case {
    std::string in;
    std::uint64_t out;
  };
  // Answers of an independent SipHash-1-3 (keys 0, 0).
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"hello world, siphash", 0x968e813047249cf5ULL},
      {"ws-1\xFF", 0xe8a66c15e9e58b5fULL},
  };
  for (const auto& c : cases) EXPECT_EQ(h::siphash13(c.in), c.out) << c.in;
  EXPECT_NE(h::siphash13("abc", 1, 0), h::siphash13("abc"));
}
