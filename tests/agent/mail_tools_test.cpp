// The audited mail tools over a real mail store with vec0 and chosen vectors:
// the answers are the search's and the thread's, and every call leaves one
// audit row that holds the query's length, never the query.
#include <gtest/gtest.h>

#include "agent/mail_tools.h"
#include "email/records.h"
#include "email/store.h"
#include "search/embed.h"
#include "storage/storage_test_util.h"

namespace halm::agent::tools {
namespace {

using storage::Domain;

// A unit vector along one axis: the same axis gives a perfect match, two different axes are
// orthogonal. The axis must be below EMBED_DIM, as the index isn't checked.
std::vector<float> axis_vec(std::size_t axis) {
  std::vector<float> v(search::EMBED_DIM, 0.0f);
  v[axis] = 1.0f;
  return v;
}

struct MailTools : ::testing::Test {
  test::OpenStores s;
  std::vector<float> query = axis_vec(0);
  std::optional<std::string> embed_error;

  email::SearchModels models() {
    email::SearchModels m;
    m.embed = [this](std::string_view) -> std::expected<std::vector<float>, std::string> {
      if (embed_error) return std::unexpected(*embed_error);
      return query;
    };
    m.is_fallback = [] { return false; };
    m.use_reranker = [] { return false; };
    // Answers with an error, so a search that reranked although use_reranker says no would not go
    // unnoticed as a normal result.
    m.rerank = [](std::string_view, const auto&) -> std::expected<std::vector<std::pair<std::int64_t, double>>, std::string> {
      return std::unexpected("unused");
    };
    return m;
  }

  void add(std::int64_t uid, const std::string& subject, const std::vector<float>& vec) {
    email::NewEmail e;
    e.account_id = "a";
    e.folder = "INBOX";
    e.uid = uid;
    e.subject = subject;
    auto id = email::add_email(s.pool, e);
    ASSERT_TRUE(id);
    auto ok = s.pool.with_conn(Domain::Mail, [&](sql::Db& db) -> storage::StorageResult<void> {
      // The vector row takes the mail's id as its rowid, which is what ties the two tables
      // together.
      auto r = db.execute("INSERT INTO email_vec(rowid, embedding) VALUES (?1, ?2)", *id,
                          sql::Blob{search::vector_blob(vec)});
      if (!r) return std::unexpected(storage::StorageError(r.error()));
      return {};
    });
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  }
  // Runs the search directly, past the audited tool, to give the expected answer without leaving
  // an audit row.
  std::vector<email::EmailSearchHit> run(std::string_view q, std::int64_t k) {
    auto r = email::emails_hybrid_search(s.pool, q, k, models());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(std::vector<email::EmailSearchHit>{});
  }
};

TEST_F(MailTools, AuditEveryCallWithoutTheQuery) {
  add(1, "lunch menu", axis_vec(3));
  email::NewEmail t;
  t.account_id = "a";
  t.folder = "INBOX";
  t.uid = 9;
  // The quote and the backslash must be escaped in the audit's JSON, which json_valid confirms
  // below.
  t.thread_id = "th\"1\\";
  t.date = 5;
  ASSERT_TRUE(email::add_email(s.pool, t));

  // The audit counts bytes: five ASCII letters plus two for "é" make a q_len of 7.
  auto hits = search_emails(s.pool, "ag-1", "lunché", 500, models());
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, email::write_search_hits(run("lunché", 500)));
  (void)search_emails(s.pool, "", "x", -3, models());
  embed_error = "model: boom";
  auto failed = search_emails(s.pool, "ag-1", "lunch", 5, models());
  EXPECT_EQ(failed.error(), "migration 0 failed: embed: model: boom");
  auto thread = get_thread(s.pool, "ag-2", "th\"1\\");
  ASSERT_TRUE(thread);
  // This mail was added second, hence id 2; only the start of the answer is compared.
  EXPECT_EQ(thread->substr(0, 8), "[{\"id\":2");
  EXPECT_EQ(get_thread(s.pool, "ag-2", "nothing").value_or("<err>"), "[]");

  // Five tool calls, five rows in call order. The audit keeps k as passed, even -3, and the failed
  // search has its error as the summary with ok at 0. Durations vary from run to run, so only
  // their type is checked.
  EXPECT_EQ(test::sqlite_cli(s.file(Domain::AgentAudit),
                             "SELECT agent_id, tool, args_json, result_summary, ok, typeof(duration_ms), json_valid(args_json) "
                             "FROM agent_audit ORDER BY id"),
            "ag-1|agent_search_emails|{\"q_len\":7,\"k\":500}|returned 1 emails|1|integer|1\n"
            "|agent_search_emails|{\"q_len\":1,\"k\":-3}|returned 1 emails|1|integer|1\n"
            "ag-1|agent_search_emails|{\"q_len\":5,\"k\":5}|migration 0 failed: embed: model: boom|0|integer|1\n"
            "ag-2|agent_get_thread|{\"thread_id\":\"th\\\"1\\\\\"}|returned 1 emails in thread|1|integer|1\n"
            "ag-2|agent_get_thread|{\"thread_id\":\"nothing\"}|returned 0 emails in thread|1|integer|1");

  // No audit store: the answers stand.
  test::sqlite_cli(s.file(Domain::AgentAudit), "DROP TABLE agent_audit");
  // Lets embedding work again, so that the missing audit table is the only thing that could make
  // the search fail.
  embed_error.reset();
  EXPECT_TRUE(search_emails(s.pool, "ag-1", "lunch", 5, models()));
  EXPECT_EQ(get_thread(s.pool, "ag-2", "nothing").value_or("<err>"), "[]");
}

}  // namespace
}  // namespace halm::agent::tools
