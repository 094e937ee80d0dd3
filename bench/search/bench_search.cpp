// Benchmark of the document store, run by bench/search/run.sh:
//  1. add_chunk for a 10k-chunk document against bare SQLite inserts into the
//     same tables, one transaction per chunk on both sides;
//  2. hybrid search at 10k and 100k chunks (384-d vectors, generated English-like
//     text) against the vec0 KNN statement alone and the FTS5 statement alone,
//     on the same store, in the same process.
// Prints the figures and the ratios. usage: bench_search <work folder> [add|search]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "search/docs.h"
#include "search/embed.h"
#include "storage/init.h"
#include "storage/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace halm;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Processor time of this thread (user and system), in milliseconds: the work
// done, whatever else the machine runs meanwhile.
double cpu_ms() {
  // Counts the calling thread alone, so work handed to other threads would not show up here.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// English-like text: a Zipf-distributed vocabulary of made-up words plus the
// commonest English words, 60 to 140 words a chunk.
class TextGen {
 public:
  // Builds the vocabulary and its cumulative distribution once. A word's position is its rank, so
  // the 25 English words put in first are the most frequent.
  explicit TextGen(unsigned seed) : rng_(seed) {
    const char* common[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was", "with", "be",
                            "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but"};
    for (const char* w : common) words_.push_back(w);
    const char* syll[] = {"ka", "lo", "mi", "ter", "an", "vel", "or", "sun", "ri", "pa", "de", "quo", "ne", "tis", "ba",
                          "gor", "el", "fin", "mo", "ra", "sel", "tu", "vo", "xi"};
    // The upper bound 23 is the last index of the 24 syllables and must change with that list.
    std::uniform_int_distribution<int> n(2, 4), s(0, 23);
    // Repeats are not filtered out. Two syllables allow only 24 * 24 = 576 spellings, far fewer
    // than the words drawn at that length, so some spellings hold several ranks and their
    // frequencies add up.
    while (words_.size() < 8000) {
      std::string w;
      for (int i = n(rng_); i > 0; --i) w += syll[s(rng_)];
      words_.push_back(w);
    }
    // The weights 1 / rank^1.07 are summed first so that the running sum below ends at about 1.
    // The total is near 7.25, which gives "the" about 14% of the words and "of" about 6.6%.
    double total = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) total += 1.0 / std::pow(static_cast<double>(i + 1), 1.07);
    double acc = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      acc += 1.0 / std::pow(static_cast<double>(i + 1), 1.07) / total;
      cdf_.push_back(acc);
    }
  }
  // Draws a word by its frequency: the first cumulative value not below u marks it. With u = 0.15
  // that is "of", as "the" ends near 0.14.
  const std::string& word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    // Rounding can leave the last cumulative value just below 1, and a larger u would then point
    // past the end; the min maps it to the last word.
    return words_[std::min<std::size_t>(static_cast<std::size_t>(it - cdf_.begin()), words_.size() - 1)];
  }
  std::string chunk() {
    std::string t;
    // The length is drawn once, in the loop's initialiser, and counted down.
    for (int i = std::uniform_int_distribution<int>(60, 140)(rng_); i > 0; --i) {
      if (!t.empty()) t += ' ';
      t += word();
    }
    return t;
  }
  // A query of two or three words from the middle of the distribution.
  std::string query() {
    std::string q;
    for (int i = std::uniform_int_distribution<int>(2, 3)(rng_); i > 0; --i) {
      // Ranks are drawn evenly from 50 to 3000, which skips the common English words at the front.
      // FTS5 joins plain words with AND, so a chunk must contain all of them to match.
      const std::size_t idx = std::uniform_int_distribution<std::size_t>(50, 3000)(rng_);
      q += (q.empty() ? "" : " ") + words_[idx];
    }
    return q;
  }
  // A random direction of length 1, unrelated to any text, so the vector list and the text list of
  // a search agree only by chance.
  std::vector<float> vector() {
    std::normal_distribution<float> g(0, 1);
    std::vector<float> v(search::EMBED_DIM);
    for (auto& x : v) x = g(rng_);
    search::l2_normalise(v);
    return v;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

// Answers each benchmark query's own vector (a real model's place).
class TableEmbed final : public search::Embedder {
 public:
  // Must hold a vector for each query before the search runs, because `at` throws on a text it
  // does not know.
  std::map<std::string, std::vector<float>> v;
  std::string name() const override { return "bench-table"; }
  search::EmbedResult embed(std::string_view text) override { return v.at(std::string(text)); }
  search::EmbedResult embed_image(const fs::path&) override { return std::unexpected(search::EmbedError::model("no")); }
};

// Opens the stores in the given folder and hands over the registry; the callers use separate
// folders, so the parts of the benchmark do not share data.
storage::Registry open_stores(const fs::path& dir) {
  auto reg = storage::open_all_stores(dir);
  if (!reg) {
    std::fprintf(stderr, "open stores: %s\n", reg.error().message().c_str());
    std::exit(1);
  }
  return std::move(*reg);
}

// Accepts SQLITE_ROW and SQLITE_DONE too, since those are the good results of sqlite3_step.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// ---- 1. add_chunk against bare inserts

void bench_add_chunk(const fs::path& work, TextGen& gen) {
  constexpr int kChunks = 10'000;
  // Rounds alternate between the two sides, so a change of the machine's load
  // weighs on both alike; the ratio reported is the median of the rounds'.
  constexpr int kRounds = 5;
  // The texts are made before the clocks start, so generating them is not timed, and both sides
  // insert the same ones.
  std::vector<std::string> texts;
  for (int i = 0; i < kChunks; ++i) texts.push_back(gen.chunk());

  storage::StorePool ours;
  (void)ours.install(open_stores(work / "add-ours"));

  // The same rows through the bare C API on a store of the same schema.
  auto bare_reg = open_stores(work / "add-bare");
  // A borrowed handle: `bare_reg` owns the connection and has to stay alive while the statements
  // are in use.
  sqlite3* db = nullptr;
  for (auto& [d, conn] : bare_reg.bare)
    if (d == storage::Domain::Docs) db = conn.raw();
  sqlite3_stmt *chunk, *fts, *job;
  // The three statements are prepared once, outside the timed part, so the bare side is charged
  // for binding, stepping and committing only.
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO doc_chunks(doc_id, chunk_idx, text, range_start, range_end, added_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &chunk, nullptr),
        db, "prepare chunk");
  check(sqlite3_prepare_v2(db, "INSERT INTO doc_chunks_fts(rowid, text) VALUES (?1, ?2)", -1, &fts, nullptr), db,
        "prepare fts");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO embed_jobs(entity_kind, entity_id, model_id, status, queued_at) "
                           "VALUES ('doc_chunk', ?1, 0, 'pending', ?2)",
                           -1, &job, nullptr),
        db, "prepare job");

  double ours_ms = 0, bare_ms = 0, ours_cpu = 0, bare_cpu = 0;
  std::vector<double> ratios;
  // 10,000 / 5 = 2,000 chunks a round. The division must come out even, because the rates below
  // divide the full kChunks by the summed times.
  const int per_round = kChunks / kRounds;
  auto run_ours = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto r = search::add_chunk(search::NewDocChunk{"bench:doc", i, texts[static_cast<std::size_t>(i)], i, i + 1}, i,
                                 ours);
      if (!r) {
        std::fprintf(stderr, "add_chunk: %s\n", r.error().message().c_str());
        std::exit(1);
      }
    }
  };
  auto run_bare = [&](int from, int to) {
    // Writes what the other side is compared with: chunk row, full-text row and pending job, in
    // one transaction per chunk.
    for (int i = from; i < to; ++i) {
      const auto& text = texts[static_cast<std::size_t>(i)];
      check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
      sqlite3_bind_text(chunk, 1, "bench:doc", -1, SQLITE_STATIC);
      sqlite3_bind_int64(chunk, 2, i);
      // SQLITE_STATIC makes SQLite use the buffer without copying it, which holds because `texts`
      // does not change after it is filled.
      sqlite3_bind_text(chunk, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_bind_int64(chunk, 4, i);
      sqlite3_bind_int64(chunk, 5, i + 1);
      sqlite3_bind_int64(chunk, 6, i);
      check(sqlite3_step(chunk), db, "chunk");
      sqlite3_reset(chunk);
      // Read before the next insert can change it. This id ties the full-text row and the job to
      // their chunk.
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
      sqlite3_bind_int64(fts, 1, id);
      sqlite3_bind_text(fts, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      check(sqlite3_step(fts), db, "fts");
      sqlite3_reset(fts);
      sqlite3_bind_int64(job, 1, id);
      sqlite3_bind_int64(job, 2, i);
      check(sqlite3_step(job), db, "job");
      sqlite3_reset(job);
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
  };
  // Adds the wall and processor time of one call to the running sums and returns that call's wall
  // time for the round's ratio.
  auto timed = [](auto&& fn, double& wall, double& cpu) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    fn();
    cpu += cpu_ms() - c0;
    const double w = ms_since(t0);
    wall += w;
    return w;
  };
  for (int round = 0; round < kRounds; ++round) {
    // Both sides get the same range, so their stores grow alike: round 1 covers chunks 2,000 to
    // 3,999.
    const int from = round * per_round, to = from + per_round;
    double o = 0, b = 0;
    // Which side goes first alternates too.
    if (round % 2 == 0) {
      o = timed([&] { run_ours(from, to); }, ours_ms, ours_cpu);
      b = timed([&] { run_bare(from, to); }, bare_ms, bare_cpu);
    } else {
      b = timed([&] { run_bare(from, to); }, bare_ms, bare_cpu);
      o = timed([&] { run_ours(from, to); }, ours_ms, ours_cpu);
    }
    // For equal work the rate ratio is the inverse of the time ratio: 400 ms bare against 500 ms
    // here gives 0.80, just at the goal.
    ratios.push_back(b / o);  // rate ratio: ours / bare
  }
  // SQLite wants a connection's statements finalised before it is closed, and `bare_reg` closes it
  // when the function ends.
  sqlite3_finalize(chunk);
  sqlite3_finalize(fts);
  sqlite3_finalize(job);
  // Sorted so that the middle one, index 2 of 5, is the median printed below.
  std::sort(ratios.begin(), ratios.end());

  const double ours_rate = kChunks / (ours_ms / 1000), bare_rate = kChunks / (bare_ms / 1000);
  std::printf("add_chunk, one 10k-chunk document, one transaction per chunk (%d alternating rounds):\n", kRounds);
  std::printf("  add_chunk          %8.0f chunks/s  (%.0f ms)\n", ours_rate, ours_ms);
  std::printf("  bare SQLite        %8.0f chunks/s  (%.0f ms)\n", bare_rate, bare_ms);
  std::printf("  ratio add_chunk / bare = %.2f overall, %.2f median of rounds, %.2f by processor time"
              "  (goal >= 0.80)\n\n",
              ours_rate / bare_rate, ratios[ratios.size() / 2], bare_cpu / ours_cpu);
}

// ---- 2. hybrid search against its two halves

struct Timing {
  double median = 0, mean = 0;
};
// For an even count the median is the upper of the two middle values: index 20 of 40. The list
// must not be empty.
Timing timing(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size())};
}

// Adds chunks with vectors in big transactions (the worker's result, written at once).
void grow(sql::Db& db, TextGen& gen, int from, int to) {
  // One transaction for the whole range; committing each chunk would make building the larger
  // store far slower.
  if (!db.exec("BEGIN")) std::exit(1);
  for (int i = from; i < to; ++i) {
    auto text = gen.chunk();
    // Fifty chunks form a document: i = 123 becomes chunk 23 of doc:2.
    auto r1 = db.execute("INSERT INTO doc_chunks(doc_id, chunk_idx, text, added_at) VALUES (?1, ?2, ?3, 0)",
                         "doc:" + std::to_string(i / 50), std::int64_t{i % 50}, text);
    // Taken before the other inserts, as the full-text and vector rows must carry the chunk's id
    // for the joins to find it.
    const std::int64_t id = db.last_insert_rowid();
    auto r2 = db.execute("INSERT INTO doc_chunks_fts(rowid, text) VALUES (?1, ?2)", id, text);
    auto r3 = db.execute("INSERT INTO doc_vec(rowid, embedding) VALUES (?1, ?2)", id,
                         sql::Blob{search::vector_blob(gen.vector())});
    if (!r1 || !r2 || !r3) {
      std::fprintf(stderr, "grow failed\n");
      std::exit(1);
    }
  }
  if (!db.exec("COMMIT")) std::exit(1);
}

// Times the search and its two component statements for each query on the store as it stands.
// `embed` must already know all the queries.
void bench_search_at(storage::StorePool& pool, TableEmbed& embed, const std::vector<std::string>& queries, int chunks) {
  constexpr std::int64_t k = 20;
  // Takes the reranker's place without a model behind it, so no reranking model is timed.
  search::NoopReranker noop;
  std::vector<double> hybrid, vec, fts;
  // Both statements join the chunk's text and document, so each half alone also pays for fetching
  // its rows.
  const std::string vec_sql =
      "SELECT v.rowid, v.distance, c.doc_id, c.chunk_idx, c.text FROM doc_vec v JOIN doc_chunks c ON c.id = v.rowid "
      "WHERE v.embedding MATCH ?1 AND k = ?2 AND c.deleted_at IS NULL ORDER BY v.distance";
  const std::string fts_sql =
      "SELECT f.rowid, bm25(doc_chunks_fts) AS rank, c.doc_id, c.chunk_idx, c.text FROM doc_chunks_fts f "
      "JOIN doc_chunks c ON c.id = f.rowid WHERE doc_chunks_fts MATCH ?1 AND c.deleted_at IS NULL "
      "ORDER BY rank LIMIT ?2";
  // Prepares the statement, binds and reads it to the end, all inside the caller's timing.
  // Parameter 1 is the vector or the query text, set by `bind1`; parameter 2 is 2 * k = 40 rows
  // for both.
  auto run_all = [](sql::Db& db, const std::string& text, auto bind1) {
    auto st = db.prepare(text);
    if (!st) std::exit(1);
    bind1(*st);
    (void)st->bind(2, 2 * k);
    std::size_t n = 0;
    while (st->step().value_or(false)) ++n;
    return n;
  };
  for (int round = 0; round < 2; ++round) {  // the first round warms the page cache
    // Clearing at the start of the second round drops the first round's times, so the figures come
    // from the second alone.
    hybrid.clear();
    vec.clear();
    fts.clear();
    for (const auto& q : queries) {
      auto t = Clock::now();
      auto hits = search::docs_search(q, k, std::nullopt, pool, embed, noop);
      hybrid.push_back(ms_since(t));
      if (!hits) std::exit(1);
      // The query vector is encoded before the clock restarts, so that this step does not count
      // against the vec0 statement.
      const std::string blob = search::vector_blob(embed.v.at(q));
      (void)pool.with_conn(storage::Domain::Docs, [&](sql::Db& db) -> storage::StorageResult<int> {
        // Restarted inside the callback, so waiting for the connection is left out of both
        // component times.
        t = Clock::now();
        run_all(db, vec_sql, [&](sql::Stmt& st) { (void)st.bind(1, sql::Blob{blob}); });
        vec.push_back(ms_since(t));
        t = Clock::now();
        run_all(db, fts_sql, [&](sql::Stmt& st) { (void)st.bind(1, q); });
        fts.push_back(ms_since(t));
        return 0;
      });
    }
  }
  // The goal is set against the vec0 statement alone: 30 ms for the search and 24 ms for the KNN
  // would print 1.25.
  const auto h = timing(hybrid), v = timing(vec), f = timing(fts);
  std::printf("search at %d chunks (k = %lld, %zu queries; milliseconds per query):\n", chunks,
              static_cast<long long>(k), queries.size());
  std::printf("  hybrid             median %7.2f  mean %7.2f\n", h.median, h.mean);
  std::printf("  vec0 KNN alone     median %7.2f  mean %7.2f\n", v.median, v.mean);
  std::printf("  FTS5 alone         median %7.2f  mean %7.2f\n", f.median, f.mean);
  std::printf("  ratio hybrid / vec0 = %.2f (mean %.2f)  (goal at 100k <= 1.50)\n\n", h.median / v.median,
              h.mean / v.mean);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_search <work folder> [add|search]\n");
    return 2;
  }
  const fs::path work = argv[1];
  if (auto r = storage::register_vec_extension(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  // "add" stops after the first part and "search" skips it; an empty or other word runs both.
  const std::string only = argc == 3 ? argv[2] : "";
  // One generator serves both parts, so the search part gets different texts and queries when the
  // insert part has run before it. Compare search figures from runs with the same argument.
  TextGen gen(2024);
  if (only != "search") bench_add_chunk(work, gen);
  if (only == "add") return 0;

  storage::StorePool pool;
  (void)pool.install(open_stores(work / "search"));
  TableEmbed embed;
  std::vector<std::string> queries;
  for (int i = 0; i < 40; ++i) {
    auto q = gen.query();
    // A repeated query is skipped, so its vector is not replaced and it is timed once; the list
    // can therefore hold fewer than 40.
    if (embed.v.count(q)) continue;
    embed.v[q] = gen.vector();
    queries.push_back(q);
  }
  int have = 0;
  // The sizes must ascend, because the store is extended and not rebuilt: the second step adds
  // chunks 10,000 to 99,999 to those already there.
  for (int size : {10'000, 100'000}) {
    (void)pool.with_conn(storage::Domain::Docs, [&](sql::Db& db) -> storage::StorageResult<int> {
      grow(db, gen, have, size);
      return 0;
    });
    // Marks where the next growth starts; without it the first chunks would be inserted again.
    have = size;
    bench_search_at(pool, embed, queries, size);
  }
  return 0;
}
