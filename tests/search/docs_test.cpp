// The chunk store through its real triggers and the hybrid search on real
// SQLite with vec0, with an embedder that answers chosen vectors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/docs.h"
#include "storage/meta.h"
#include "search_test_util.h"

namespace halm::search_test {
namespace {

using search::DocPrefix;
using search::DocSearchHit;
using search::NewDocChunk;
using storage::Domain;

constexpr std::int64_t kNow = 1'700'000'000'000;

struct Store {
  test::OpenStores s;
  FakeEmbed embed;
  search::NoopReranker noop;

  std::int64_t add(const std::string& doc, std::int64_t idx, const std::string& text, std::int64_t at = kNow) {
    auto id = search::add_chunk(NewDocChunk{doc, idx, text, idx * 10, idx * 10 + 9}, at, s.pool);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(-1);
  }
  void put_vec(std::int64_t chunk_id, const std::vector<float>& v) {
    ASSERT_TRUE(s.pool.with_conn(Domain::Docs, [&](sql::Db& db) -> storage::StorageResult<void> {
      HALM_TRY_VOID(db.execute("DELETE FROM doc_vec WHERE rowid = ?1", chunk_id));
      HALM_TRY_VOID(db.execute("INSERT INTO doc_vec(rowid, embedding) VALUES (?1, ?2)", chunk_id,
                                             sql::Blob{search::vector_blob(v)}));
      return {};
    }));
  }
  std::vector<DocSearchHit> search(const std::string& q, std::int64_t k, std::optional<DocPrefix> prefix = std::nullopt,
                                   search::Reranker* r = nullptr) {
    auto hits = search::docs_search(q, k, prefix, s.pool, embed, r ? *r : noop);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits.value_or(std::vector<DocSearchHit>{});
  }
  std::string cli(const std::string& sql) const { return sqlite_vec_cli(s.file(Domain::Docs), sql); }
};

std::vector<std::int64_t> ids(const std::vector<DocSearchHit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

// ---- chunk life cycle

TEST(DocChunks, AddTwiceKeepsOneRowAndQueuesTwoJobs) {
  Store st;
  const auto first = st.add("d1", 0, "first text", kNow);
  ASSERT_TRUE(search::set_context_blurb("d1", 0, "blurb", st.s.pool));
  const auto second = st.add("d1", 0, "second text", kNow + 5);
  EXPECT_EQ(first, second);
  EXPECT_EQ(st.cli("SELECT text, added_at, context_blurb, range_start, range_end FROM doc_chunks"),
            fmt::format("second text|{}|blurb|0|9", kNow));
  EXPECT_EQ(st.cli("SELECT entity_id, status, model_id FROM embed_jobs ORDER BY id"),
            fmt::format("{0}|pending|0\n{0}|pending|0", first));
  EXPECT_EQ(st.cli("SELECT rowid, text FROM doc_chunks_fts"), fmt::format("{}|second text", first));
  // The process-wide embedder's name was registered once.
  EXPECT_EQ(st.cli("SELECT name, dim FROM embed_model"), "stub-hash-512|384");
}

TEST(DocChunks, BlurbRequeuesEveryJobOfTheChunk) {
  Store st;
  const auto id = st.add("d1", 0, "text");
  st.add("d1", 1, "other");
  ASSERT_EQ(st.cli("UPDATE embed_jobs SET status = 'failed', attempts = 3, last_error = 'x', started_at = 1, "
                   "finished_at = 2"),
            "");
  ASSERT_TRUE(search::set_context_blurb("d1", 0, "About the text.", st.s.pool));
  EXPECT_EQ(st.cli("SELECT entity_id, status, attempts, last_error IS NULL, started_at IS NULL, finished_at IS NULL "
                   "FROM embed_jobs ORDER BY id"),
            fmt::format("{}|pending|0|1|1|1\n{}|failed|3|0|0|0", id, id + 1));
  EXPECT_EQ(st.cli("SELECT context_blurb FROM doc_chunks WHERE id = " + std::to_string(id)), "About the text.");
  // A chunk that does not exist: success, nothing changes.
  ASSERT_TRUE(search::set_context_blurb("nope", 0, "b", st.s.pool));
  EXPECT_EQ(st.cli("SELECT count(*) FROM doc_chunks WHERE context_blurb IS NOT NULL"), "1");
  auto rows = search::list_chunks_for_doc("d1", st.s.pool).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].context_blurb, "About the text.");
  EXPECT_EQ(rows[1].context_blurb, std::nullopt);
}

TEST(DocChunks, SoftDeleteDropsDerivedRowsAndAddRevives) {
  Store st;
  const auto a = st.add("doc", 0, "alpha");
  const auto b = st.add("doc", 1, "beta");
  st.put_vec(a, axis(0));
  st.put_vec(b, axis(1));
  ASSERT_EQ(st.cli("UPDATE embed_jobs SET status = 'done' WHERE entity_id = " + std::to_string(a)), "");
  EXPECT_EQ(search::soft_delete_doc("doc", kNow + 1, st.s.pool).value(), 2u);
  EXPECT_EQ(search::soft_delete_doc("doc", kNow + 2, st.s.pool).value(), 0u);
  EXPECT_EQ(search::soft_delete_doc("missing", kNow, st.s.pool).value(), 0u);
  EXPECT_EQ(st.cli("SELECT count(*) FROM doc_vec"), "0");
  EXPECT_EQ(st.cli("SELECT count(*) FROM doc_chunks_fts"), "0");
  EXPECT_EQ(st.cli("SELECT entity_id, status FROM embed_jobs"), fmt::format("{}|done", a));  // done jobs stay
  EXPECT_EQ(st.cli("SELECT deleted_at FROM doc_chunks ORDER BY id"), fmt::format("{0}\n{0}", kNow + 1));
  EXPECT_TRUE(search::list_chunks_for_doc("doc", st.s.pool).value().empty());
  EXPECT_TRUE(search::list_doc_ids_by_prefix("%", st.s.pool).value().empty());

  EXPECT_EQ(st.add("doc", 1, "beta again"), b);
  EXPECT_EQ(st.cli("SELECT id, deleted_at IS NULL, text FROM doc_chunks WHERE deleted_at IS NULL"),
            fmt::format("{}|1|beta again", b));
  EXPECT_EQ(st.cli("SELECT count(*) FROM embed_jobs WHERE entity_id = " + std::to_string(b) + " AND status = 'pending'"),
            "1");
  EXPECT_EQ(st.cli("SELECT rowid FROM doc_chunks_fts"), std::to_string(b));
}

TEST(DocChunks, ListingsUseLikeWhileThePrefixDeleteIsExact) {
  Store st;
  for (const char* d : {"ab1", "AB2", "a_1", "abc", "agent:Bob:x", "agent:bob:y", "agent:bob:z", "b"}) st.add(d, 0, d);
  auto list = [&](const std::string& prefix) { return search::list_doc_ids_by_prefix(prefix + "%", st.s.pool).value(); };
  using V = std::vector<std::string>;
  EXPECT_EQ(list("a_"), (V{"AB2", "a_1", "ab1", "abc", "agent:Bob:x", "agent:bob:y", "agent:bob:z"}));
  EXPECT_EQ(list("Agent:BOB:"), (V{"agent:Bob:x", "agent:bob:y", "agent:bob:z"}));
  EXPECT_EQ(list(""), (V{"AB2", "a_1", "ab1", "abc", "agent:Bob:x", "agent:bob:y", "agent:bob:z", "b"}));

  // The destructive form: "a_1" does not clear "ab1"; "agent:Bob:" does not clear "agent:bob:".
  EXPECT_EQ(search::soft_delete_by_prefix("a_1", st.s.pool).value(), 1u);
  EXPECT_EQ(search::soft_delete_by_prefix("agent:Bob:", st.s.pool).value(), 1u);
  EXPECT_EQ(search::soft_delete_by_prefix("a%", st.s.pool).value(), 0u);
  EXPECT_EQ(list(""), (V{"AB2", "ab1", "abc", "agent:bob:y", "agent:bob:z", "b"}));
  EXPECT_EQ(search::soft_delete_by_prefix("agent:bob:", st.s.pool).value(), 2u);
  EXPECT_EQ(search::soft_delete_by_prefix("agent:bob:", st.s.pool).value(), 0u);
  EXPECT_EQ(st.cli("SELECT count(*) FROM doc_chunks_fts"), "4");
}

TEST(DocChunks, AFailedStepLeavesNothingAndNamesTheStep) {
  Store st;
  ASSERT_EQ(st.cli("CREATE TRIGGER refuse BEFORE INSERT ON embed_jobs BEGIN SELECT RAISE(ABORT, 'queue refused'); END"),
            "");
  auto r = search::add_chunk(NewDocChunk{"d", 0, "text", 0, 4}, kNow, st.s.pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "migration 0 failed: add_chunk INSERT embed_jobs id=1: queue refused");
  EXPECT_EQ(st.cli("SELECT count(*) FROM doc_chunks"), "0");
  EXPECT_EQ(st.cli("SELECT count(*) FROM doc_chunks_fts"), "0");
  EXPECT_EQ(st.cli("SELECT count(*) FROM embed_jobs"), "0");

  storage::StorePool empty;
  EXPECT_EQ(search::add_chunk(NewDocChunk{}, kNow, empty).error().message(),
            "not initialised — call init_storage() first");
  EXPECT_EQ(search::soft_delete_by_prefix("x", empty).error().message(), "not initialised — call init_storage() first");
}

// ---- hybrid search

TEST(HybridSearch, MergesBothListsAndFusesByReciprocalRank) {
  Store st;
  // x: nearest vector, no keyword. y: best keyword match, no vector.
  // z: second in both lists, so 2/62 beats 1/61.
  const auto x = st.add("d", 0, "unrelated words");
  const auto y = st.add("d", 1, "alpha alpha alpha");
  const auto z = st.add("d", 2, "alpha and more text here");
  st.put_vec(x, axis(0));
  st.put_vec(z, axis(0, 1, 0.5f));
  st.embed.set("alpha", axis(0));
  auto hits = st.search("alpha", 10);
  ASSERT_EQ(ids(hits), (std::vector<std::int64_t>{z, x, y}));
  EXPECT_TRUE(hits[0].semantic_distance && hits[0].bm25_rank);
  EXPECT_TRUE(hits[1].semantic_distance && !hits[1].bm25_rank);
  EXPECT_TRUE(!hits[2].semantic_distance && hits[2].bm25_rank);
  EXPECT_EQ(hits[0].doc_id, "d");
  EXPECT_EQ(hits[0].chunk_idx, 2);
  EXPECT_EQ(hits[0].text, "alpha and more text here");
  EXPECT_LT(*hits[2].bm25_rank, *hits[0].bm25_rank);  // y is the better keyword match

  // A chunk first in both lists: 2/61, ahead of everything.
  st.put_vec(y, axis(0));
  ASSERT_EQ(st.cli("DELETE FROM doc_vec WHERE rowid = " + std::to_string(x)), "");
  hits = st.search("alpha", 10);
  EXPECT_EQ(hits.at(0).chunk_id, y);

  // Distances as the sqlite3 CLI with vec0 computes them.
  std::string vec_json = "[";
  for (std::size_t i = 0; i < search::EMBED_DIM; ++i) vec_json += (i ? "," : "") + std::string(i == 0 ? "1" : "0");
  vec_json += "]";
  std::string cli = st.cli("SELECT rowid, printf('%.6f', distance) FROM doc_vec WHERE embedding MATCH '" + vec_json +
                           "' AND k = 5 ORDER BY distance");
  std::string ours;
  for (const auto& h : hits)
    if (h.semantic_distance) ours += fmt::format("{}{}|{:.6f}", ours.empty() ? "" : "\n", h.chunk_id, *h.semantic_distance);
  EXPECT_EQ(cli, ours);
}

TEST(HybridSearch, EqualScoresGoByChunkId) {
  Store st;
  // b: only the keyword, first there; a: only the vector, first there. Both
  // score 1/61, and the lower chunk id goes first although a was ranked first.
  const auto b = st.add("d", 0, "alpha alpha alpha");
  const auto a = st.add("d", 1, "unrelated words");
  ASSERT_LT(b, a);
  st.put_vec(a, axis(0));
  st.embed.set("alpha", axis(0));
  EXPECT_EQ(ids(st.search("alpha", 10)), (std::vector<std::int64_t>{b, a}));
}

TEST(HybridSearch, KClampsAndThePoolCap) {
  Store st;
  for (int i = 0; i < 120; ++i) st.put_vec(st.add("bulk", i, fmt::format("common word {}", i)), axis(i % 50, 60, 0.01f * i));
  st.embed.set("common", axis(0));
  EXPECT_EQ(st.search("common", 0).size(), 1u);
  EXPECT_EQ(st.search("common", -7).size(), 1u);
  EXPECT_EQ(st.search("common", 10).size(), 10u);
  EXPECT_EQ(st.search("common", 50).size(), 50u);
  EXPECT_EQ(st.search("common", 500).size(), 50u);  // searched as 100, capped by the pool
}

TEST(HybridSearch, PrefixFiltersAfterTheNearestNeighbours) {
  Store st;
  // The two nearest vectors belong to "b:"; "a:" chunks are further away and
  // have no keyword match, so with k = 1 an "a:" search finds nothing.
  st.put_vec(st.add("b:1", 0, "bee"), axis(0));
  st.put_vec(st.add("b:2", 0, "bee"), axis(0, 1, 0.1f));
  const auto a = st.add("a:1", 0, "ay");
  st.put_vec(a, axis(0, 1, 0.9f));
  st.embed.set("query", axis(0));
  EXPECT_TRUE(st.search("query", 1, DocPrefix{"a:", DocPrefix::Match::Like}).empty());
  auto wider = st.search("query", 2, DocPrefix{"a:", DocPrefix::Match::Like});
  EXPECT_EQ(ids(wider), std::vector<std::int64_t>{a});
  // LIKE ignores ASCII case; the exact form does not.
  EXPECT_EQ(ids(st.search("query", 2, DocPrefix{"A:", DocPrefix::Match::Like})), std::vector<std::int64_t>{a});
  EXPECT_TRUE(st.search("query", 2, DocPrefix{"A:", DocPrefix::Match::Exact}).empty());
  EXPECT_EQ(ids(st.search("query", 2, DocPrefix{"a:", DocPrefix::Match::Exact})), std::vector<std::int64_t>{a});
}

TEST(HybridSearch, EverydayPunctuationStillFindsKeywords) {
  Store st;
  const auto a = st.add("d", 0, "please don't email me");
  const auto b = st.add("d", 1, "send an e-mail now");
  const auto c = st.add("d", 2, "why not ask");
  const auto v = st.add("d", 3, "vector only");
  st.put_vec(v, axis(3));
  st.embed.set_default(axis(3));
  // The ideographic space separates two words, not the two halves of a phrase.
  const std::vector<std::pair<std::string, std::int64_t>> table = {
      {"don't", a}, {"e-mail", b}, {"why?", c}, {"why?\u3000ask", c}};
  for (const auto& [q, want] : table) {
    auto hits = st.search(q, 5);
    bool found = false;
    for (const auto& h : hits) found = found || (h.chunk_id == want && h.bm25_rank);
    EXPECT_TRUE(found) << q;
  }
  // FTS5 syntax still works as syntax.
  auto phrase = st.search("\"send an\"", 5);
  EXPECT_EQ(phrase.at(0).chunk_id, b);
  // A query nothing can parse keeps the vector hits only.
  for (const std::string q : {"\"", "(", "AND"}) {
    auto hits = st.search(q, 5);
    ASSERT_EQ(hits.size(), 1u) << q;
    EXPECT_EQ(hits[0].chunk_id, v);
    EXPECT_FALSE(hits[0].bm25_rank) << q;
  }
}

TEST(HybridSearch, StubVectorsAreSkippedAndFailuresReported) {
  Store st;
  const auto kw = st.add("d", 0, "keyword here");
  const auto other = st.add("d", 1, "nothing in common");
  search::StubEmbed stub;
  st.put_vec(other, search::hash_embed("keyword"));  // exactly the query's hash vector
  auto hits = search::docs_search("keyword", 10, std::nullopt, st.s.pool, stub, st.noop).value();
  EXPECT_EQ(ids(hits), std::vector<std::int64_t>{kw});
  EXPECT_FALSE(hits[0].semantic_distance);

  // No vectors yet: the full-text hits still come back.
  st.embed.set_default(axis(5));
  ASSERT_EQ(st.cli("DELETE FROM doc_vec"), "");
  EXPECT_EQ(ids(st.search("keyword", 10)), std::vector<std::int64_t>{kw});

  st.embed.fail_with("empty embed result");
  auto r = search::docs_search("keyword", 10, std::nullopt, st.s.pool, st.embed, st.noop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "migration 0 failed: embed: model: empty embed result");
}

class ScriptedReranker final : public search::Reranker {
 public:
  std::vector<std::vector<std::int64_t>> asked;
  std::optional<std::vector<std::int64_t>> answer;  // none: fail
  std::string name() const override { return "scripted"; }
  search::RerankResult rerank(std::string_view, const std::vector<search::RerankCandidate>& c) override {
    std::vector<std::int64_t> got;
    for (const auto& x : c) got.push_back(x.id);
    asked.push_back(got);
    if (!answer) return std::unexpected(std::string("reranker down"));
    std::vector<std::pair<std::int64_t, double>> out;
    for (auto id : *answer) out.emplace_back(id, 0.5);
    return out;
  }
};

TEST(HybridSearch, RerankerRules) {
  Store st;
  // Near vectors without the keyword, far ones with it: the two lists never
  // overlap, so 2k + 2k hits are fused.
  std::vector<std::int64_t> near;
  for (int i = 0; i < 60; ++i) {
    near.push_back(st.add("near", i, fmt::format("close {}", i)));
    st.put_vec(near.back(), axis(0, 1, 0.01f * static_cast<float>(i + 1)));
    st.put_vec(st.add("far", i, fmt::format("term {}", i)), axis(2, 3, 0.01f * static_cast<float>(i + 1)));
  }
  st.embed.set_default(axis(0));
  ScriptedReranker rr;
  rr.answer = std::vector<std::int64_t>{near[5], 99999, near[3]};

  // Switch off: not asked.
  auto base = st.search("term", 3, std::nullopt, &rr);
  ASSERT_EQ(base.size(), 3u);
  EXPECT_TRUE(rr.asked.empty());
  ASSERT_TRUE(storage::meta_set(st.s.pool, "photos", "policy.use_reranker", "true"));

  // On, with more fused hits than k: asked with the pool in order, its order
  // taken, unknown ids skipped.
  auto hits = st.search("term", 3, std::nullopt, &rr);
  ASSERT_EQ(rr.asked.size(), 1u);
  EXPECT_EQ(rr.asked[0].size(), 12u);  // 6 + 6 fused, under the pool's 15
  EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{near[5], near[3]}));
  // k = 20: 40 + 40 fused, the pool holds 50.
  st.search("term", 20, std::nullopt, &rr);
  ASSERT_EQ(rr.asked.size(), 2u);
  EXPECT_EQ(rr.asked[1].size(), 50u);

  // An error gives the first k of the pool.
  rr.answer.reset();
  EXPECT_EQ(ids(st.search("term", 3, std::nullopt, &rr)), ids(base));

  // k of 50 or more: the pool never holds more than k, so it is never asked.
  rr.asked.clear();
  EXPECT_EQ(st.search("term", 50, std::nullopt, &rr).size(), 50u);
  EXPECT_TRUE(rr.asked.empty());

  // The noop reranker gives what no reranker gives.
  EXPECT_EQ(ids(st.search("term", 3)), ids(base));
}

TEST(FtsQuoting, EachTokenBecomesAString) {
  // Documents and mail share this helper for their one retry.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"don't  e-mail\twhy?", "\"don't\" \"e-mail\" \"why?\""},
      {"a OR", "\"a\" \"OR\""},
      {"subject2: lunch", "\"subject2:\" \"lunch\""},
      {"say \"hi\"", "\"say\" \"\"\"hi\"\"\""},
      {"say \"hi", "\"say\" \"\"\"hi\""},
      {"\"x\"", "\"\"\"x\"\"\""},
      {"  ", ""},
      {"", ""},
      // Unicode white space separates too: no-break, ideographic, em and line separator.
      {"why?\u00A0ask", "\"why?\" \"ask\""},
      {"why?\u3000ask\u2003now\u2028", "\"why?\" \"ask\" \"now\""},
      {"\u3000caf\u00E9\u3000", "\"caf\u00E9\""},
      // Bytes that are not UTF-8 stay inside their token.
      {"a\xff\xfe b", "\"a\xff\xfe\" \"b\""},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(search::quote_fts_tokens(in), want) << in;
}

}  // namespace
}  // namespace halm::search_test
