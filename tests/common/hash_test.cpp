/*
 * Checks SHA-256, hex output and SipHash-1-3 against fixed answers, then puts the one-shot SHA-256
 * calls under load from several threads. The streaming class takes any number of updates and one
 * finish, and must agree with the one-shot call on the joined input. The threaded test computes
 * its expected digests first on one thread, so the workers only read shared inputs and report
 * through a counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"

namespace h = halm::hash;

TEST(Hash, Sha256KnownAnswers) {
  EXPECT_EQ(h::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(h::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The message is a million 'a's. Each chunk of 1000 bytes is 15 blocks of 64 plus 40 bytes, so
  // partial blocks must carry over from one update to the next.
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
  // Shows that the key changes the result, and that leaving the keys out does not mean (1, 0).
  EXPECT_NE(h::siphash13("abc", 1, 0), h::siphash13("abc"));
}

// One-shot hashes reuse a context per thread: no call may see what an earlier
// one, a streaming hash left open beside it, or another thread put in.
TEST(Hash, OneShotHashesShareNothingBetweenCallsOrThreads) {
  std::vector<std::string> inputs;
  // Lengths run from 0 to 3783 in steps of 97, which lands on many different offsets within a
  // 64-byte block.
  for (int i = 0; i < 40; ++i) inputs.push_back(std::string(static_cast<std::size_t>(i * 97), static_cast<char>('a' + i % 26)));
  inputs.push_back(std::string(1 << 20, 'q'));  // more than one block set, then short ones again
  inputs.push_back("");
  std::vector<std::string> want;
  for (const auto& in : inputs) want.push_back(h::sha256_hex(in));
  EXPECT_EQ(want.back(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string stream_want = h::sha256_hex(inputs[5] + inputs[7]);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        h::Sha256 open;  // a streaming hash left open across one-shot calls
        // This input is 5 * 97 = 485 bytes, 37 past the last full block, so the open hash has
        // unprocessed bytes that a shared context would spoil.
        open.update(inputs[5]);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          // With 42 inputs a step of 7 visits six of them per round, 0, 7, 14, 21, 28, 35 for t +
          // round = 0; the offset moves on each round, so seven rounds in a row reach them all.
          const std::size_t k = (i * 7 + static_cast<std::size_t>(t + round)) % inputs.size();
          if (h::sha256_hex(inputs[k]) != want[k]) ++wrong;
          // The temporary digest lives until the end of the full expression, long enough for the
          // view into it.
          if (h::hex(std::string_view(reinterpret_cast<const char*>(h::sha256(inputs[k]).data()), 32)) != want[k]) ++wrong;
        }
        open.update(inputs[7]);
        const auto d = open.finish();
        if (h::hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) != stream_want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
