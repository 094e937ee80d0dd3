/*
 * Pins down the byte form of an envelope: a length and the IR text, a blob count, then a length
 * and bytes for every id and every blob. Small helpers build malformed input by hand, and the
 * decoder's error texts are compared word for word. Valid maps go through the encoder and back and
 * must return unchanged. The last test damages a valid envelope at random and requires that a
 * refusal still uses a known text.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "pdf/envelope.h"

namespace halm::pdf {
namespace {

// Lowest byte first, whatever the host's own byte order: 4097 (0x1001) becomes 01 10 00 00.
std::string u32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string entry(std::string_view id, std::string_view bytes) {
  return u32(static_cast<std::uint32_t>(id.size())) + std::string(id) + u32(static_cast<std::uint32_t>(bytes.size())) +
         std::string(bytes);
}

std::string detail(std::string_view input) {
  auto r = decode_envelope(input);
  return r ? "decoded" : r.error();
}

TEST(Envelope, DetailTable) {
  const std::string ir = u32(2) + "{}";
  struct Row {
    const char* label;
    std::string input;
    std::string want;
  };
  // The rows fix the order of the checks. A count of 4097 is refused before an entry is read,
  // while 4096 passes and fails on the missing id length. In the same way a blob length of
  // 268435457 is refused by its size although no bytes follow, while 268435456 passes the cap and
  // then runs out of input.
  const std::vector<Row> rows = {
      {"empty input", "", "truncated before a length"},
      {"one byte", std::string(1, '\0'), "truncated before a length"},
      {"three bytes", std::string(3, '\0'), "truncated before a length"},
      {"IR shorter than its length", u32(5) + "{}", "truncated mid-field"},
      {"count missing", ir, "truncated before a length"},
      {"count 0 then a byte", ir + u32(0) + "x", "1 trailing bytes after the last blob"},
      {"4097 blobs, no entries", ir + u32(4097), "4097 blobs is over the 4096 cap"},
      {"4096 blobs, no entries", ir + u32(4096), "truncated before a length"},
      {"id cut short", ir + u32(1) + u32(4) + "ab", "truncated mid-field"},
      {"blob length missing", ir + u32(1) + u32(1) + "a", "truncated before a length"},
      {"blob over the cap, no bytes", ir + u32(1) + u32(4) + "logo" + u32(268435457),
       "blob 'logo' is over the 268435456-byte cap"},
      {"blob at the cap, no bytes", ir + u32(1) + u32(4) + "logo" + u32(268435456), "truncated mid-field"},
      {"duplicate id at the second entry", ir + u32(2) + entry("a", "1") + entry("a", "2"),
       "blob id 'a' appears twice"},
      {"id not UTF-8", ir + u32(1) + entry("\xff", ""), "a blob id is not UTF-8"},
      {"two trailing bytes", ir + u32(1) + entry("", "") + "zz", "2 trailing bytes after the last blob"},
  };
  for (const auto& r : rows) EXPECT_EQ(detail(r.input), r.want) << r.label;
}

TEST(Envelope, DecodesEmptyIrEmptyIdsAndAnyOrder) {
  // The decoder accepts ids in an order the writer would not use; the map sorts them, so the empty
  // id comes first.
  auto env = decode_envelope(u32(0) + u32(3) + entry("b", "2") + entry("", "") + entry("a", "1"));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->ir_json, "");
  ASSERT_EQ(env->blobs.size(), 3u);
  EXPECT_EQ(env->blobs.begin()->first, "");
  EXPECT_EQ(env->blobs.at("a"), "1");
}

TEST(Envelope, BlobOfExactlyTheCapDecodes) {
  std::string input = u32(2) + "{}" + u32(1) + u32(1) + "x" + u32(kMaxBlobBytes);
  input.append(kMaxBlobBytes, 'p');
  auto env = decode_envelope(input);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->blobs.at("x").size(), kMaxBlobBytes);
}

TEST(Envelope, FourThousandNinetySixBlobsDecode) {
  BlobMap blobs;
  for (int i = 0; i < 4096; ++i) blobs[std::to_string(i)] = "";
  EXPECT_FALSE(envelope_refusal("{}", blobs));
  auto env = decode_envelope(encode_envelope("{}", blobs));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->blobs.size(), 4096u);
  // "x" cannot equal one of the numeric ids, so it adds a 4097th key instead of replacing a value.
  blobs["x"] = "";
  EXPECT_EQ(envelope_refusal("{}", blobs), "4097 blobs is over the 4096 cap");
}

TEST(Envelope, RefusalNamesTheFirstOverCapBlobInIdOrder) {
  // Both blobs are one byte too long and "b" is listed first, so naming "a" shows that the check
  // walks the map in key order.
  BlobMap blobs{{"b", std::string(kMaxBlobBytes + 1, 'x')}, {"a", std::string(kMaxBlobBytes + 1, 'y')}};
  EXPECT_EQ(envelope_refusal("{}", blobs), "blob 'a' is over the 268435456-byte cap");
}

TEST(Envelope, ReencodingADecodedEnvelopeGivesTheSameBytes) {
  // The values hold NUL and non-ASCII bytes, so a writer that stopped at a NUL would fail here. In
  // byte order "img10" precedes "img2", because '1' is less than '2'.
  BlobMap blobs{{"", ""}, {"img10", "\x89PNG"}, {"img2", std::string(1000, '\0')}, {"\xc3\xa9", "e"}};
  std::string bytes = encode_envelope(R"({"version":1})", blobs);
  auto env = decode_envelope(bytes);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->blobs, blobs);
  EXPECT_EQ(encode_envelope(env->ir_json, env->blobs), bytes);
  // The writer puts ids in ascending byte order: the empty id first.
  EXPECT_EQ(bytes.substr(4 + 13, 4), u32(4));
  // The IR text is 13 bytes, so the count sits at offset 17 and the first id's length at 21.
  EXPECT_EQ(bytes.substr(4 + 13 + 4, 4), u32(0));
}

TEST(Envelope, MutatedEnvelopesAnswerOnlyTheDetailTexts) {
  BlobMap blobs{{"a", "12345"}, {"logo", std::string(300, 'q')}, {"z", ""}};
  const std::string base = encode_envelope(R"({"version":1,"profile":"doc"})", blobs);
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261217);
  auto known = [](const std::string& d) {
    static const std::set<std::string> fixed = {"truncated before a length", "truncated mid-field",
                                                "a blob id is not UTF-8", "length overflow"};
    if (fixed.count(d)) return true;
    // These texts carry a number or an id that varies, so only their ends are compared.
    auto ends = [&](std::string_view tail) { return d.size() >= tail.size() && d.ends_with(tail); };
    return ends(" blobs is over the 4096 cap") || ends("-byte cap") || ends("' appears twice") ||
           ends(" trailing bytes after the last blob");
  };
  for (int round = 0; round < 20000; ++round) {
    std::string m = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        // An earlier edit may have cut the string to nothing, and a remainder by zero is
        // undefined.
        case 0: if (!m.empty()) m[rng() % m.size()] = static_cast<char>(rng()); break;
        case 1: m.resize(rng() % (m.size() + 1)); break;
        case 2: m.insert(rng() % (m.size() + 1), 1, static_cast<char>(rng())); break;
        // Four 0xFF bytes that land on a length field turn it into 4294967295, which tests the
        // bounds arithmetic. The last start is size - 4, so the write stays inside the string.
        default: if (m.size() >= 4) { auto at = rng() % (m.size() - 3); for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>(0xFF); }
      }
    }
    auto r = decode_envelope(m);
    // Some damage, such as a changed byte inside a blob, still decodes; such a round only shows
    // that the decoder returns.
    if (!r) {
      ASSERT_TRUE(known(r.error())) << r.error();
    }
  }
}

}  // namespace
}  // namespace halm::pdf
