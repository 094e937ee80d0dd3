// The mail hybrid search: fusion as a pure function, then the whole search
// over a real mail store with vec0 and chosen vectors, and its failure rules.
#include <gtest/gtest.h>

#include <cmath>

#include "email/hybrid_search.h"
#include "email/store.h"
#include "search/embed.h"
#include "storage/storage_test_util.h"

namespace halm::email {
namespace {

using storage::Domain;

ListedRow listed(std::int64_t id, double value) {
  ListedRow r;
  r.id = id;
  r.value = value;
  r.row.id = id;
  r.row.subject = "s" + std::to_string(id);
  return r;
}

std::vector<std::int64_t> ids(const std::vector<EmailSearchHit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.email.id);
  return out;
}

RerankFn never() {
  return [](const auto&) -> std::expected<std::vector<std::pair<std::int64_t, double>>, std::string> {
    ADD_FAILURE() << "reranker called";
    return std::vector<std::pair<std::int64_t, double>>{};
  };
}

TEST(Fusion, ReciprocalRanksPoolAndRerank) {
  // 3 is first in both lists: 2/61 beats anything found once.
  std::vector<ListedRow> v = {listed(1, 0.5), listed(3, 0.1), listed(2, 0.9)};
  std::vector<ListedRow> f = {listed(4, -3.0), listed(3, -5.0)};
  auto hits = fuse_hits(v, f, 10, false, never());
  EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{3, 1, 4, 2}));
  EXPECT_EQ(hits[0].semantic_distance, 0.1);
  EXPECT_EQ(hits[0].bm25_rank, -5.0);
  EXPECT_EQ(hits[2].semantic_distance, std::nullopt);
  EXPECT_EQ(hits[2].bm25_rank, -3.0);
  EXPECT_EQ(hits[3].bm25_rank, std::nullopt);
  EXPECT_EQ(ids(fuse_hits(v, f, 2, false, never())), (std::vector<std::int64_t>{3, 1}));

  // The pool is min(5k', 50): k' of 60 still answers at most 50.
  std::vector<ListedRow> many;
  for (int i = 0; i < 200; ++i) many.push_back(listed(i + 1, i));
  EXPECT_EQ(fuse_hits(many, {}, 60, true, never()).size(), 50u);
  EXPECT_EQ(fuse_hits(many, {}, 1, false, never()).size(), 1u);

  // Reranked only when the pool holds more than k'; the reranker's order wins,
  // unknown ids are skipped, and a failing reranker leaves the pool's order.
  std::vector<std::pair<std::int64_t, std::string>> seen;
  RerankFn reverse = [&](const auto& c) -> std::expected<std::vector<std::pair<std::int64_t, double>>, std::string> {
    seen = c;
    std::vector<std::pair<std::int64_t, double>> out{{999, 1.0}};
    for (auto it = c.rbegin(); it != c.rend(); ++it) out.emplace_back(it->first, 0.5);
    return out;
  };
  std::vector<ListedRow> eleven(many.begin(), many.begin() + 11);
  auto rr = fuse_hits(eleven, {}, 10, true, reverse);
  EXPECT_EQ(ids(rr), (std::vector<std::int64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[0].second, "s1 ");
  std::vector<ListedRow> ten(many.begin(), many.begin() + 10);
  EXPECT_EQ(fuse_hits(ten, {}, 10, true, never()).size(), 10u);
  RerankFn failing = [](const auto&) -> std::expected<std::vector<std::pair<std::int64_t, double>>, std::string> {
    return std::unexpected("down");
  };
  EXPECT_EQ(ids(fuse_hits(eleven, {}, 3, true, failing)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(fuse_hits({}, {}, 5, true, never()).empty());
}

TEST(Fusion, EqualScoresKeepTheOrderHitsWereFirstRanked) {
  // 4 and 7 swap places between the lists, so both score 1/61 + 1/62; 7 is
  // ranked first (nearest vector) although 4 was met first and has the lower id.
  std::vector<ListedRow> v = {listed(4, 0.2), listed(7, 0.1)};
  std::vector<ListedRow> f = {listed(4, -2.0), listed(7, -1.0)};
  EXPECT_EQ(ids(fuse_hits(v, f, 10, false, never())), (std::vector<std::int64_t>{7, 4}));
}

TEST(Fusion, KIsClampedToOneToAHundred) {
  EXPECT_EQ(clamp_k(0), 1);
  EXPECT_EQ(clamp_k(-3), 1);
  EXPECT_EQ(clamp_k(100), 100);
  EXPECT_EQ(clamp_k(500), 100);
}

// A unit vector along axis `axis`, tilted towards axis+1 by `tilt`.
std::vector<float> axis_vec(std::size_t axis, float tilt = 0) {
  std::vector<float> v(search::EMBED_DIM, 0.0f);
  v[axis] = 1.0f;
  v[axis + 1] = tilt;
  return v;
}

struct Search : ::testing::Test {
  test::OpenStores s;
  int embeds = 0;
  std::vector<float> query = axis_vec(0);
  std::optional<std::string> embed_error;
  bool fallback = false;

  SearchModels models() {
    SearchModels m;
    m.embed = [this](std::string_view) -> std::expected<std::vector<float>, std::string> {
      ++embeds;
      if (embed_error) return std::unexpected(*embed_error);
      return query;
    };
    m.is_fallback = [this] { return fallback; };
    m.use_reranker = [] { return false; };
    m.rerank = [](std::string_view, const auto&) -> std::expected<std::vector<std::pair<std::int64_t, double>>, std::string> {
      return std::unexpected("unused");
    };
    return m;
  }

  std::int64_t add(std::int64_t uid, const std::string& subject, std::optional<std::vector<float>> vec) {
    NewEmail e;
    e.account_id = "a";
    e.folder = "INBOX";
    e.uid = uid;
    e.subject = subject;
    auto id = add_email(s.pool, e);
    EXPECT_TRUE(id);
    if (vec) {
      auto ok = s.pool.with_conn(Domain::Mail, [&](sql::Db& db) -> storage::StorageResult<void> {
        auto r = db.execute("INSERT INTO email_vec(rowid, embedding) VALUES (?1, ?2)", *id,
                            sql::Blob{search::vector_blob(*vec)});
        if (!r) return std::unexpected(storage::StorageError(r.error()));
        return {};
      });
      EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    }
    return *id;
  }
  std::vector<EmailSearchHit> run(std::string_view q, std::int64_t k) {
    auto r = emails_hybrid_search(s.pool, q, k, models());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(std::vector<EmailSearchHit>{});
  }
};

TEST_F(Search, VectorsAndWordsFuseOverTheStore) {
  EXPECT_TRUE(run("anything", 5).empty());  // an empty store
  const auto near = add(1, "quarterly numbers", axis_vec(0, 0.1f));
  const auto mid = add(2, "holiday plans", axis_vec(0, 1.0f));
  const auto far = add(3, "lunch menu", axis_vec(5));
  const auto words = add(4, "quarterly lunch quarterly", std::nullopt);
  const auto gone = add(5, "quarterly closed", axis_vec(0));
  ASSERT_TRUE(soft_delete_email(s.pool, gone));

  embeds = 0;
  auto hits = run("quarterly", 10);
  EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{near, words, mid, far}));
  ASSERT_TRUE(hits[0].semantic_distance && hits[0].bm25_rank);
  EXPECT_NEAR(*hits[0].semantic_distance, std::sqrt(0.1 * 0.1), 1e-6);
  EXPECT_EQ(hits[1].semantic_distance, std::nullopt);
  EXPECT_NEAR(*hits[2].semantic_distance, 1.0, 1e-6);
  EXPECT_EQ(embeds, 1);
  // k bounds both lists: 2k' rows each.
  EXPECT_EQ(ids(run("quarterly", 1)), (std::vector<std::int64_t>{near}));
  EXPECT_EQ(ids(run("quarterly", 0)), (std::vector<std::int64_t>{near}));

  // While the hash fallback serves, only the words count and nothing is embedded.
  fallback = true;
  embeds = 0;
  EXPECT_EQ(ids(run("quarterly", 10)), (std::vector<std::int64_t>{words, near}));
  EXPECT_EQ(embeds, 0);
  EXPECT_TRUE(run("", 10).empty());
}

TEST_F(Search, QueriesFts5CannotReadNeverFailTheSearch) {
  const auto lunch = add(1, "lunch menu", axis_vec(3));
  EXPECT_EQ(ids(run("\"", 5)), (std::vector<std::int64_t>{lunch}));   // the vector list alone
  fallback = true;
  EXPECT_TRUE(run("\"", 5).empty());
  EXPECT_EQ(ids(run("menu) lunch", 5)), (std::vector<std::int64_t>{lunch}));  // retried with the tokens quoted
  EXPECT_TRUE(run("nosuchcolumn: lunch", 5).empty());
  EXPECT_EQ(ids(run("subject: lunch", 5)), (std::vector<std::int64_t>{lunch}));
  EXPECT_TRUE(run("", 5).empty());
}

TEST_F(Search, EmbedderCorruptionAndStoreFailuresFailTheSearch) {
  add(1, "lunch menu", axis_vec(3));
  embed_error = "model: the session is gone";
  auto e = emails_hybrid_search(s.pool, "lunch", 5, models());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "migration 0 failed: embed: model: the session is gone");
  embed_error.reset();

  // A damaged index is not a query FTS5 cannot read.
  test::sqlite_cli(s.file(Domain::Mail), "DELETE FROM emails_fts_data WHERE id > 1");
  fallback = true;
  auto c = emails_hybrid_search(s.pool, "lunch", 5, models());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("sqlite: ", 0), 0u) << c.error().message();

  storage::StorePool empty;
  EXPECT_EQ(emails_hybrid_search(empty, "x", 5, models()).error().message(),
            "not initialised — call init_storage() first");
}

}  // namespace
}  // namespace halm::email
