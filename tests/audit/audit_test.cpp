// The agent audit log over a real agent-audit store, read back with the sqlite3 CLI.
#include "audit/audit.h"

#include <gtest/gtest.h>

#include "storage/storage_test_util.h"

namespace halm::audit {
namespace {

using storage::Domain;

// quote() makes a NULL summary print as NULL and a text one in quotes, which plain CLI output
// would not tell apart from an empty string. The timestamp is reduced to a comparison so that the
// expected rows do not depend on the clock.
std::string audit_rows(const test::OpenStores& s) {
  return test::sqlite_cli(s.file(Domain::AgentAudit),
                          "SELECT agent_id, tool, args_json, quote(result_summary), typeof(duration_ms), ok, "
                          "ts > 1600000000000 FROM agent_audit ORDER BY id");
}

TEST(AgentAudit, RecordAuditWritesOneRowPerCallWithNullableSummary) {
  test::OpenStores s;
  record_audit(s.pool, "agent-1", "agent_get_photo", R"({"id":3})", std::string("returned 1 photo"), 12, true);
  // An empty agent id is stored as empty text while a missing summary becomes NULL, and a duration
  // of 0 is still an integer.
  record_audit(s.pool, "", "agent_get_photo", "{}", std::nullopt, 0, false);
  EXPECT_EQ(audit_rows(s),
            "agent-1|agent_get_photo|{\"id\":3}|'returned 1 photo'|integer|1|1\n"
            "|agent_get_photo|{}|NULL|integer|0|1");
}

TEST(AgentAudit, RecentListsNewestFirstPerAgentWithStrictTypes) {
  test::OpenStores s;
  // The rows go in with ts 10, 30, 20, so the expected order 30, 20, 10 can come only from sorting
  // by ts. An ok value of 2 reads as true, and args_json stays a JSON string instead of being
  // nested as an object.
  test::sqlite_cli(s.file(Domain::AgentAudit),
                   "INSERT INTO agent_audit(ts, agent_id, tool, args_json, result_summary, duration_ms, ok) VALUES "
                   "(10, 'a', 't1', '{\"k\":1}', 'returned 1', 5, 1),"
                   "(30, 'b', 't2', '{}', NULL, NULL, 2),"
                   "(20, '', 't3', '[]', 'err', 7, 0)");
  auto all = audit_recent(s.pool, std::nullopt, 100);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all,
            R"([{"agent_id":"b","args_json":"{}","duration_ms":null,"ok":true,"result_summary":null,"tool":"t2","ts":30},)"
            R"({"agent_id":"","args_json":"[]","duration_ms":7,"ok":false,"result_summary":"err","tool":"t3","ts":20},)"
            R"({"agent_id":"a","args_json":"{\"k\":1}","duration_ms":5,"ok":true,"result_summary":"returned 1","tool":"t1","ts":10}])");
  // An empty agent id is a real filter that selects rows with an empty agent_id; only nullopt
  // means all agents.
  EXPECT_EQ(audit_recent(s.pool, std::string(""), 100).value_or(""),
            R"([{"agent_id":"","args_json":"[]","duration_ms":7,"ok":false,"result_summary":"err","tool":"t3","ts":20}])");
  // A limit of 0 is clamped to 1, so just the row with ts 30 comes back.
  EXPECT_EQ(audit_recent(s.pool, std::nullopt, clamp_audit_limit(0)).value_or("").find("\"ts\":20"), std::string::npos);

  EXPECT_EQ(clamp_audit_limit(-5), 1);
  EXPECT_EQ(clamp_audit_limit(0), 1);
  EXPECT_EQ(clamp_audit_limit(42), 42);
  EXPECT_EQ(clamp_audit_limit(1000), 100);

  // SQLite keeps text that is no number as text, even in an integer column. One such row makes the
  // whole read fail instead of being skipped or read as false.
  test::sqlite_cli(s.file(Domain::AgentAudit),
                   "INSERT INTO agent_audit(ts, agent_id, tool, args_json, ok) VALUES (40, 'c', 't', 'x', 'not a number')");
  auto bad = audit_recent(s.pool, std::nullopt, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("sqlite: ", 0), 0u);

  // A pool on which no store was opened must give a readable error, not an empty list.
  storage::StorePool empty;
  EXPECT_EQ(audit_recent(empty, std::nullopt, 10).error().message(), "not initialised — call init_storage() first");
}

}  // namespace
}  // namespace halm::audit
