/*
 * Checks the selftest from its parts up to the whole: the numbered input fixtures, the helper that
 * counts claims and collects failed names, and the full run with its report line. The full run
 * gives back a result and, apart from it, a write error, so claims that hold and a report that
 * could not be written are told apart.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailtally/selftest.h"

namespace halm::mailtally {
namespace {

TEST(Selftest, FixturesHaveTheirDocumentedSizes) {
  // Sizes with 13-byte addresses (9 bytes for the malformed one of fixture 2).
  const std::size_t sizes[kFixtureCount + 1] = {0,   62, 73, 244, 212, 204, 143, 148, 164, 188, 250, 229, 22, 0,
                                                 6990722, 87, 62, 56, 71, 80, 78, 54, 70, 59, 70, 88, 54, 70};
  for (int n = 1; n <= kFixtureCount; ++n) {
    if (sizes[n] == 0) continue;  // fixture 13's size depends on the names picked for it
    EXPECT_EQ(selftest_fixture(n).size(), sizes[n]) << "fixture " << n;
  }
  EXPECT_EQ(selftest_fixture(16), selftest_fixture(1));
  EXPECT_EQ(selftest_fixture(13).find('\r'), std::string::npos);
}

TEST(Selftest, RecordClaimCountsFirstThenKeepsFailedNamesInOrder) {
  std::uint32_t count = 0;
  std::vector<std::string> failed;
  record_claim("a", true, count, failed);
  record_claim("b", false, count, failed);
  record_claim("c", false, count, failed);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(failed, (std::vector<std::string>{"b", "c"}));
}

TEST(Selftest, PassesAndWritesOneOkLine) {
  char* buf = nullptr;
  std::size_t len = 0;
  // The buffer and length are valid only once the stream is flushed or closed, so they are read
  // after fclose; the test then owns the memory and frees it.
  std::FILE* f = open_memstream(&buf, &len);
  int write_error = -1;
  auto result = survey_selftest(f, write_error);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(write_error, 0);
  EXPECT_EQ(out, "selftest OK \xE2\x80\x94 49 claims\n");
}

TEST(Selftest, UnwritableReportIsReported) {
  // /dev/full opens normally but fails writes with ENOSPC. stdio can hold a short line in its
  // buffer, so the error is seen here only if the run flushes before it returns.
  std::FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  int write_error = 0;
  auto result = survey_selftest(f, write_error);
  std::fclose(f);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(write_error, ENOSPC);
}

}  // namespace
}  // namespace halm::mailtally
