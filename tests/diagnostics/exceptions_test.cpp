// Exception events in a real agent-audit store: signatures against sha256sum,
// folding of repeats (also from many threads), and the two reads.
#include "diagnostics/exceptions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "common/clock.h"
#include "diagnostics/diag_test_util.h"

namespace halm::diagnostics::bug_report {
namespace {

using testing::Stores;

TEST(Exceptions, SignaturesHashClassMessageCutAndFirstStackLine) {
  const std::string long_ascii(250, 'a');
  std::string straddle(199, 'b');
  straddle += "é and more";  // "é" takes bytes 199 and 200: left out whole
  struct Case {
    std::string cls, message;
    std::optional<std::string> stack;
    std::string hashed;  // what sha256sum sees
  };
  const Case cases[] = {
      {"TypeError", "x is undefined", std::nullopt, "TypeError|x is undefined|"},
      {"E", long_ascii, std::nullopt, "E|" + long_ascii.substr(0, 200) + "|"},
      {"E", straddle, std::nullopt, "E|" + std::string(199, 'b') + "|"},
      {"E", "m", "\n  \r\n\t at f (a.js:1)  \r\nsecond", "E|m|at f (a.js:1)"},
      {"E", "m", " \n \u3000\n", "E|m|"},
      {"E", "m", "", "E|m|"},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_hash(c.cls, c.message, c.stack), halm::testing::sha256sum_of(c.hashed)) << c.hashed;
}

std::int64_t g_now = 1000;
std::int64_t fake_now() { return g_now; }

TEST(Exceptions, RepeatsFoldIntoTheFirstRow) {
  Stores s;
  clock::set_now_for_tests(&fake_now);
  ::unsetenv("HALM_BUILD_SHA");
  const std::string long_a = std::string(200, 'x') + " first tail";
  const std::string long_b = std::string(200, 'x') + " second tail";
  g_now = 1000;
  auto first = ingest_exception(s.pool, {"TypeError", long_a, "  at f()\nmore", std::nullopt});
  ASSERT_TRUE(first);
  g_now = 2000;
  auto again = ingest_exception(s.pool, {"TypeError", long_b, "at f()", ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);  // the same first 200 bytes and first stack line
  g_now = 3000;
  auto other = ingest_exception(s.pool, {"TypeError", long_a, "at g()", "abc"});
  EXPECT_NE(*other, *first);
  EXPECT_EQ(s.cli("SELECT signature_hash, message, first_stack, first_seen, last_seen, count, build_sha, "
                  "reported_to_outbox FROM exception_events ORDER BY id"),
            *first + "|" + long_a + "|  at f()\nmore|1000|2000|2|unknown|0\n" + *other + "|" + long_a +
                "|at g()|3000|3000|1|abc|0");

  // A reported row stays reported when the exception comes back.
  s.cli("UPDATE exception_events SET reported_to_outbox = 1 WHERE id = 1");
  ::setenv("HALM_BUILD_SHA", "sha-from-env", 1);
  g_now = 4000;
  ASSERT_TRUE(ingest_exception(s.pool, {"TypeError", long_b, "at f()", std::nullopt}));
  ASSERT_TRUE(ingest_exception(s.pool, {"New", "m", std::nullopt, std::nullopt}));
  EXPECT_EQ(s.cli("SELECT count, last_seen, reported_to_outbox, build_sha FROM exception_events ORDER BY id"),
            "3|4000|1|unknown\n1|3000|0|abc\n1|4000|0|sha-from-env");
  EXPECT_EQ(s.cli("SELECT COUNT(*) FROM exception_events WHERE first_stack IS NULL"), "1");
  ::unsetenv("HALM_BUILD_SHA");
  clock::set_now_for_tests(nullptr);
}

TEST(Exceptions, ConcurrentIngestsOfOneSignatureCountEveryOne) {
  Stores s;
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ingest_exception(s.pool, {"Race", "same", std::nullopt, "b"}));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(s.cli("SELECT COUNT(*), SUM(count) FROM exception_events"), "1|" + std::to_string(kThreads * kEach));
}

TEST(Exceptions, RecentAndCountSelectBySinceNewestFirst) {
  Stores s;
  clock::set_now_for_tests(&fake_now);
  for (int i = 1; i <= 25; ++i) {
    g_now = i * 10;
    ASSERT_TRUE(ingest_exception(s.pool, {"C", "m" + std::to_string(i), std::nullopt, std::nullopt}));
  }
  clock::set_now_for_tests(nullptr);
  auto def = exception_recent(s.pool, 0, std::nullopt);
  ASSERT_TRUE(def);
  ASSERT_EQ(def->size(), 20u);
  EXPECT_EQ(def->front().message, "m25");
  EXPECT_EQ(def->front().last_seen, 250);
  EXPECT_EQ(def->back().message, "m6");
  EXPECT_EQ(exception_recent(s.pool, 0, -1)->size(), 25u);
  EXPECT_EQ(exception_recent(s.pool, 200, 100)->size(), 6u);
  EXPECT_EQ(exception_recent(s.pool, 0, 0)->size(), 0u);
  EXPECT_EQ(exception_summary_json(def->front()), R"({"class":"C","message":"m25","count":1,"last_seen":250})");
  EXPECT_EQ(*exception_count(s.pool, 0), 25);
  EXPECT_EQ(*exception_count(s.pool, 250), 1);
  EXPECT_EQ(*exception_count(s.pool, 251), 0);
}

TEST(Exceptions, StoreFailuresAnswerTheStoreTextAndChangeNothing) {
  storage::StorePool empty;
  auto r = ingest_exception(empty, {"C", "m", std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not initialised — call init_storage() first");
  EXPECT_FALSE(exception_count(empty, 0));
}

}  // namespace
}  // namespace halm::diagnostics::bug_report
