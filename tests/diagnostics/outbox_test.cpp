// The outbox in a real agent-audit store: enqueue and its eviction at the
// soft cap, re-queueing, the row ids answered, list and clear, the endpoint.
#include "diagnostics/outbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <sstream>

#include "common/clock.h"
#include "diagnostics/diag_test_util.h"
#include "storage/meta.h"
#include "support/files.h"
#include "support/private_profile.h"

namespace halm::diagnostics::bug_report {
namespace {

using testing::Stores;

std::string log_text() { return halm::testing::read_file(halm::test::private_log()); }

BugReportPayload payload(std::string sig, std::string message = "m") {
  BugReportPayload p;
  p.version = {"sha", std::nullopt, "dev"};
  p.host = {"linux", "v", "x86_64", 1, 0, "0011223344556677"};
  p.exception = {"C", std::move(message), 1, 2, 3, std::nullopt, std::move(sig)};
  p.telemetry = wire::Value(wire::Object{});
  p.severity = "low";
  p.trigger = "auto";
  return p;
}

// Fills the outbox with rows "s<i>" of the given status, attempts and created_at = i.
void fill(Stores& s, int from, int to, const std::string& status, int attempts) {
  s.cli("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(to) +
        ") INSERT INTO bug_report_outbox (payload_json, signature_hash, status, attempts, created_at) "
        "SELECT '{}', 's' || i, '" +
        status + "', " + std::to_string(attempts) + ", i FROM n;");
}

TEST(Outbox, EnqueueWritesThePayloadAndAnswersItsRow) {
  Stores s;
  auto id = enqueue(s.pool, payload("sig-a"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(
      s.cli("SELECT payload_json FROM bug_report_outbox"),
      R"({"version":{"build_sha":"sha","released_at":null,"channel":"dev"},)"
      R"("host":{"os":"linux","os_version":"v","arch":"x86_64","ram_gb":1,"disk_free_gb":0,"host_id":"0011223344556677"},)"
      R"("exception":{"class":"C","message":"m","first_seen":1,"last_seen":2,"count":3,"first_stack":null,"signature_hash":"sig-a"},)"
      R"("telemetry":{},"narrative":"","severity":"low","trigger":"auto"})");
  EXPECT_EQ(s.cli("SELECT status, attempts, created_at = next_retry_at, last_error IS NULL FROM bug_report_outbox"),
            "queued|0|1|1");
}

std::int64_t g_now = 0;
std::int64_t fake_now() { return g_now; }

TEST(Outbox, ANewReportOfAKnownSignatureRequeuesItsRowAndAnswersThatRow) {
  Stores s;
  clock::set_now_for_tests(&fake_now);
  g_now = 100;
  ASSERT_EQ(*enqueue(s.pool, payload("sig-a")), 1);
  ASSERT_EQ(*enqueue(s.pool, payload("sig-b")), 2);
  s.cli(
      "UPDATE bug_report_outbox SET status = 'sent', attempts = 2, sent_at = 150, last_attempt_at = 150, "
      "last_error = 'x', next_retry_at = NULL WHERE id = 1;"
      "UPDATE bug_report_outbox SET status = 'failed_permanent', attempts = 1 WHERE id = 2;");
  g_now = 200;
  EXPECT_EQ(*enqueue(s.pool, payload("sig-b", "new b")), 2);  // not the last insert id of another statement
  EXPECT_EQ(*enqueue(s.pool, payload("sig-a", "new a")), 1);
  EXPECT_EQ(
      s.cli("SELECT id, status, attempts, created_at, next_retry_at, last_attempt_at, sent_at, "
            "last_error IS NULL, json_extract(payload_json, '$.exception.message') FROM bug_report_outbox ORDER BY id"),
      "1|queued|2|100|200|150|150|1|new a\n2|queued|1|100|200|||1|new b");
  clock::set_now_for_tests(nullptr);
}

TEST(Outbox, EvictionAtTheSoftCapTakesGivenUpRowsThenExhaustedOnesOldestFirst) {
  struct Case {
    const char* name;
    std::function<void(Stores&)> setup;
    std::string want_count;
    std::string want_gone;  // signatures deleted, in id order
    std::function<bool(int)> inserted = [](int i) { return i <= 1000; };
  };
  const Case cases[] = {
      {"three given up among 1000",
       [](Stores& s) {
         fill(s, 1, 997, "queued", 0);
         fill(s, 998, 1000, "failed_permanent", 1);
       },
       "1000", "s998"},
      {"one given up and ten exhausted among 1005",
       [](Stores& s) {
         fill(s, 1, 994, "sent", 1);
         fill(s, 995, 995, "failed_permanent", 1);
         fill(s, 996, 1005, "queued", 5);
       },
       "1000", "s995 s996 s997 s998 s999 s1000", [](int i) { return i <= 1005; }},
      {"1000 sent rows are never evicted", [](Stores& s) { fill(s, 1, 1000, "sent", 1); }, "1001", ""},
      {"sending and young queued rows stay",
       [](Stores& s) {
         fill(s, 1, 500, "sending", 7);
         fill(s, 501, 1000, "queued", 4);
       },
       "1001", ""},
  };
  for (const auto& c : cases) {
    Stores s;
    c.setup(s);
    ASSERT_TRUE(enqueue(s.pool, payload("new"))) << c.name;
    EXPECT_EQ(s.cli("SELECT COUNT(*) FROM bug_report_outbox"), c.want_count) << c.name;
    std::set<std::string> present;
    std::stringstream rows(s.cli("SELECT signature_hash FROM bug_report_outbox"));
    for (std::string line; std::getline(rows, line);) present.insert(line);
    std::string gone;
    for (int i = 1; i <= 1005; ++i) {
      const std::string sig = "s" + std::to_string(i);
      if (!present.count(sig) && c.inserted(i)) gone += (gone.empty() ? "" : " ") + sig;
    }
    EXPECT_EQ(gone, c.want_gone) << c.name;
  }
}

TEST(Outbox, ListAndClear) {
  Stores s;
  EXPECT_EQ(*outbox_clear(s.pool), 0);
  fill(s, 1, 60, "queued", 0);
  auto rows = outbox_list(s.pool, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 50u);
  EXPECT_EQ(rows->front().signature_hash, "s60");
  EXPECT_EQ(outbox_row_json(rows->front()),
            R"({"id":60,"signature_hash":"s60","status":"queued","attempts":0,"last_error":null,)"
            R"("last_attempt_at":null,"next_retry_at":null,"created_at":60,"sent_at":null})");
  EXPECT_EQ(outbox_list(s.pool, -1)->size(), 60u);
  EXPECT_EQ(outbox_list(s.pool, 3)->back().signature_hash, "s58");
  EXPECT_EQ(*outbox_clear(s.pool), 60);
  EXPECT_EQ(s.cli("SELECT COUNT(*) FROM bug_report_outbox"), "0");
}

TEST(Outbox, OnlyHttpsOverridesAreUsedAndPlainHttpOnlyToLoopbackInTestMode) {
  struct Case {
    const char* value;
    bool normal, test_mode;
  };
  const Case cases[] = {
      {"https://reports.example.com/r", true, true},
      {"HTTPS://reports.example.com", true, true},
      {"http://reports.example.com/r", false, false},
      {"http://127.0.0.1:8080/r", false, true},
      {"http://localhost/r", false, true},
      {"http://[::1]:9/r", false, true},
      {"ftp://reports.example.com/r", false, false},
      {"file:///etc/passwd", false, false},
      {"", false, false},
      {"reports.example.com/r", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_endpoint_override(c.value, false), c.normal) << c.value;
    EXPECT_EQ(usable_endpoint_override(c.value, true), c.test_mode) << c.value;
  }
}

TEST(Outbox, TheEndpointIsTheUsableOverrideElseTheBuiltInOne) {
  Stores s;
  ::unsetenv("HALM_TEST_MODE");
  EXPECT_TRUE(builtin_endpoint().starts_with("https://"));
  EXPECT_TRUE(builtin_endpoint().ends_with("/report_bugs/bug_report/v1/reports"));
  EXPECT_EQ(endpoint(s.pool), builtin_endpoint());
  ASSERT_TRUE(storage::meta_set(s.pool, storage::Domain::Photos, kEndpointMetaKey, "https://r.example.com/x?k=1"));
  EXPECT_EQ(endpoint(s.pool), "https://r.example.com/x?k=1");
  ASSERT_TRUE(storage::meta_set(s.pool, storage::Domain::Photos, kEndpointMetaKey, "http://r.example.com/x"));
  EXPECT_EQ(endpoint(s.pool), builtin_endpoint());
  // The refusal is logged once per value, with no path, query or user info.
  const auto log_before = log_text().size();
  ASSERT_TRUE(storage::meta_set(s.pool, storage::Domain::Photos, kEndpointMetaKey,
                                "http://u:pw@r.example.com:8080/hook/T0KEN?key=s3cret"));
  EXPECT_EQ(endpoint(s.pool), builtin_endpoint());
  EXPECT_EQ(endpoint(s.pool), builtin_endpoint());
  EXPECT_EQ(log_text().substr(log_before).find("T0KEN"), std::string::npos);
  EXPECT_EQ(log_text().substr(log_before).find("s3cret"), std::string::npos);
  EXPECT_EQ(log_text().substr(log_before).find("pw"), std::string::npos);
  const std::string refused =
      "[halm:bug-outbox] report endpoint override ignored (only https URLs are used): http://r.example.com:8080\n";
  const std::string added = log_text().substr(log_before);
  ASSERT_GE(added.size(), refused.size());
  EXPECT_EQ(added.substr(added.size() - refused.size()), refused);
  EXPECT_EQ(added.find(refused), added.size() - refused.size());  // once
  ASSERT_TRUE(storage::meta_set(s.pool, storage::Domain::Photos, kEndpointMetaKey, "http://127.0.0.1:1/x"));
  EXPECT_EQ(endpoint(s.pool), builtin_endpoint());
  ::setenv("HALM_TEST_MODE", "1", 1);
  EXPECT_EQ(endpoint(s.pool), "http://127.0.0.1:1/x");
  ::unsetenv("HALM_TEST_MODE");
  storage::StorePool empty;
  EXPECT_EQ(endpoint(empty), builtin_endpoint());
}

}  // namespace
}  // namespace halm::diagnostics::bug_report
