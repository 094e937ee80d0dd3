/*
 * Tests the two steps behind saving a picture: decode_data_url turns the text after the comma into
 * bytes, and write_png stores them if the target lies in the folder named by HALM_TEST_OUTPUT_DIR.
 * That variable belongs to the whole process, so the second test sets it, works under it and then
 * removes it to check the refusal.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/testbridge.h"
#include "support/program.h"

using namespace halm;
namespace fs = std::filesystem;

TEST(TestWritePng, DecodesTheDataUrlPayload) {
  struct Case {
    const char* url;
    // Leftover bits are dropped: in "aGVsbG8hA" eight characters give the six bytes of "hello!"
    // and the ninth carries just 6 bits. An invalid byte is reported as the character of that
    // number, so the C3 in the last payload becomes U+00C3, written as C3 83.
    std::expected<std::string, std::string> out;
  } cases[] = {
      {"data:image/png;base64,aGVsbG8=", std::string("hello")},
      {"data:image/png;base64,aGVsbG8", std::string("hello")},
      {"data:image/png;base64,aGVs\r\nbG8=", std::string("hello")},
      {"anything at all,aGVsbG8=", std::string("hello")},          // the label is never examined
      {"data:,aGV=sbG8", std::string("hello")},                     // "=" in the middle is skipped
      {"data:,aGVsbG8hA", std::string("hello!")},                   // one leftover character is dropped
      {"data:,", std::string("")},
      {"no comma here", std::unexpected(std::string("data URL missing comma"))},
      {"data:,aGV-sbG8", std::unexpected(std::string("base64 decode: invalid base64 char: '-'"))},
      {"data:,aGV_sbG8", std::unexpected(std::string("base64 decode: invalid base64 char: '_'"))},
      {"data:,aG\xc3\xa9", std::unexpected(std::string("base64 decode: invalid base64 char: '\xc3\x83'"))},
  };
  for (const auto& c : cases) EXPECT_EQ(testbridge::decode_data_url(c.url), c.out) << c.url;
}

TEST(TestWritePng, WritesOnlyInsideTheTestOutputFolder) {
  halm::testing::TempHome home;
  const auto out = home.root() / "out";
  fs::create_directories(out);
  ::setenv("HALM_TEST_OUTPUT_DIR", out.c_str(), 1);
  auto ok = testbridge::write_png((out / "a.png").string(), "data:image/png;base64,iVBORw0KGgo=");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(halm::testing::read_file(out / "a.png"), std::string("\x89PNG\r\n\x1a\n", 8));

  // The second path begins with the allowed folder and leaves it through "..", so comparing the
  // text of the paths would not catch it.
  for (auto bad : {(home.root() / "escape.png").string(), (out / ".." / "escape.png").string(), std::string("/etc/x.png")}) {
    auto r = testbridge::write_png(bad, "data:,aGVsbG8=");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "create " + bad + ": outside the test output folder");
  }
  EXPECT_FALSE(fs::exists(home.root() / "escape.png"));

  // A decoding failure neither creates nor truncates the file.
  std::ofstream(out / "keep.png") << "old";
  EXPECT_FALSE(testbridge::write_png((out / "keep.png").string(), "data:,a-b"));
  EXPECT_FALSE(testbridge::write_png((out / "keep.png").string(), "missing comma"));
  std::ifstream keep(out / "keep.png");
  std::string text;
  keep >> text;
  EXPECT_EQ(text, "old");

  // No folder configured: nothing is written anywhere.
  ::unsetenv("HALM_TEST_OUTPUT_DIR");
  // The folder still exists, so the missing variable alone causes the refusal.
  EXPECT_FALSE(testbridge::write_png((out / "b.png").string(), "data:,aGVsbG8="));
  EXPECT_FALSE(fs::exists(out / "b.png"));
}
