// Hybrid mail search at 10,000 and 100,000 stored mails with chosen vectors,
// beside its two component queries (the vec0 nearest-neighbour list and the
// FTS5 bm25 list) each run alone in the sqlite3 CLI with vec0 loaded. Prints
// the medians and the ratio of the search to the sum of its parts.
//
// usage: bench_mail_search <sqlite3 CLI> <vec0 library without suffix>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "email/hybrid_search.h"
#include "search/embed.h"
#include "storage/init.h"
#include "storage/registry.h"

using namespace halm;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// An odd count, so the sorted times have one true middle: index 21 / 2 = 10, with ten runs on
// either side.
constexpr int kRuns = 21;
constexpr std::int64_t kK = 10;
constexpr int kVocabulary = 3000;

// Takes its own copy, so sorting leaves the caller's order alone. The vector must not be empty,
// because v[0] would then be read from nothing.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Normally distributed components scaled to length 1 give a direction with no preferred axis.
// `norm` holds the sum of squares; the root is taken in the second loop.
std::vector<float> unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(search::EMBED_DIM);
  double norm = 0;
  for (auto& x : v) {
    x = n(rng);
    norm += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

std::string words(std::mt19937_64& rng, int n) {
  // Zipf-like: low word numbers are common.
  std::string out;
  for (int i = 0; i < n; ++i) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // With u from 0 up to 1 this gives word numbers from 1 to 2999: u = 0.5 gives 3000^0.5 = 54.8,
    // so w54. Half of all words drawn are therefore w54 or lower.
    const int w = static_cast<int>(std::pow(kVocabulary, u));
    out += (i ? " " : "") + fmt::format("w{}", w);
  }
  return out;
}

// Fills the mail table, its FTS5 index and its vector table in one transaction, so the time is not
// spent on a commit per mail. An error returned from the inner function ends the program.
void fill(storage::StorePool& pool, int rows) {
  auto r = pool.with_conn(storage::Domain::Mail, [&](sql::Db& db) -> storage::StorageResult<void> {
    return sql::with_transaction(
        db,
        [&]() -> storage::StorageResult<void> {
          // The seed is fixed and the generator starts afresh on each call, so runs are repeatable
          // and the larger store begins with the same mails as the smaller one.
          std::mt19937_64 rng(7);
          auto mail = db.prepare(
              "INSERT INTO emails (id, account_id, folder, uid, thread_id, from_addr, from_name, subject, snippet, date, "
              "unread, has_attach, added_at) VALUES (?1, 'acct', 'INBOX', ?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 1)");
          auto fts = db.prepare("INSERT INTO emails_fts(rowid, subject, snippet, from_name, from_addr) VALUES (?1, ?2, ?3, ?4, ?5)");
          auto vec = db.prepare("INSERT INTO email_vec(rowid, embedding) VALUES (?1, ?2)");
          if (!mail || !fts || !vec) return std::unexpected(storage::StorageError::internal("prepare"));
          for (std::int64_t id = 1; id <= rows; ++id) {
            const std::string subject = words(rng, 5), snippet = words(rng, 18);
            const std::string from = fmt::format("p{}@example.com", rng() % 500), name = fmt::format("Person {}", rng() % 500);
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // all three are reset before the next row is bound.
            mail->reset();
            fts->reset();
            vec->reset();
            // One id is the mail's key and the rowid in both search tables, which is what the
            // joins in the component queries rely on. The id / 4 puts four mails in a thread: ids
            // 4 to 7 share t1. The chain stops at the first failure, so db.error still describes
            // it.
            if (!mail->bind_all(id, fmt::format("t{}", id / 4), from, name, subject, snippet,
                                static_cast<std::int64_t>(1'600'000'000 + id)) || !mail->run() ||
                !fts->bind_all(id, subject, snippet, name, from) || !fts->run() ||
                !vec->bind_all(id, sql::Blob{search::vector_blob(unit_vector(rng))}) || !vec->run())
              return std::unexpected(storage::StorageError(db.error("fill")));
          }
          return {};
        },
        [](std::string_view, const sql::Error& e) { return storage::StorageError(e); });
  });
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

std::string json_vector(const std::vector<float>& v) {
  std::string out = "[";
  // Nine significant digits are enough to read a float back unchanged, so the CLI query searches
  // with the same vector as the hybrid search.
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + fmt::format("{:.9g}", v[i]);
  return out + "]";
}

// Runs `sql` kRuns times in one sqlite3 session with vec0 loaded; the median
// "Run Time: real" in milliseconds.
double cli_median(const std::string& cli, const std::string& vec0, const fs::path& db, const std::string& sql) {
  const fs::path script = db.parent_path() / "bench.sql";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    // Result rows go to /dev/null, so printing them does not fill the pipe that is read for the
    // timer lines.
    std::fprintf(f, ".load %s sqlite3_vec_init\n.output /dev/null\n.timer on\n", vec0.c_str());
    for (int i = 0; i < kRuns; ++i) std::fprintf(f, "%s;\n", sql.c_str());
    std::fclose(f);
  }
  // Standard error is merged into the pipe so that the CLI's own messages reach the loop below,
  // which passes on whatever is not a timing.
  const std::string cmd = fmt::format("'{}' -batch -readonly '{}' < '{}' 2>&1", cli, db.string(), script.string());
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<double> times;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    double real = 0;
    // The timer reports seconds; 0.012 becomes 12 ms, the unit of the hybrid figures.
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) times.push_back(real * 1000.0);
    else std::fprintf(stderr, "sqlite3: %s", line);
  }
  ::pclose(p);
  // Without this check the median would index an empty vector.
  if (times.empty()) {
    std::fprintf(stderr, "no timings from the sqlite3 CLI\n");
    std::exit(1);
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <sqlite3 CLI> <vec0 library without suffix>\n", argv[0]);
    return 2;
  }
  const std::string cli = argv[1], vec0 = argv[2];
  if (auto r = storage::register_vec_extension(); !r) {
    std::fprintf(stderr, "vec0: %s\n", r.error().message().c_str());
    return 1;
  }
  // A different seed from the one in fill, so the query vector is not a copy of a stored one.
  std::mt19937_64 qrng(99);
  const std::vector<float> query_vec = unit_vector(qrng);
  // A fairly common word: w17 has a chance of ln(18/17) / ln(3000), about 0.7%, per drawn word.
  // With 23 words in subject and snippet, roughly 15% of the mails match.
  const std::string query = "w17";

  email::SearchModels models;
  // The same ready vector answers whatever text is asked, so no model time enters the measurement.
  // It is captured by reference and must outlive `models`.
  models.embed = [&](std::string_view) -> std::expected<std::vector<float>, std::string> { return query_vec; };
  models.is_fallback = [] { return false; };
  models.use_reranker = [] { return false; };
  models.rerank = [](std::string_view, const auto&) -> std::expected<std::vector<std::pair<std::int64_t, double>>, std::string> {
    return std::unexpected("off");
  };

  const std::string cols =
      "e.id, e.account_id, e.folder, e.uid, e.thread_id, e.from_addr, e.from_name, e.to_addrs, e.subject, e.snippet, "
      "e.date, e.unread, e.has_attach, e.body_path, e.size_bytes, e.added_at";
  // Asks for 2 * kK = 20 neighbours. The deleted_at test applies to the rows vec0 returns, so it
  // can shorten the list but not refill it.
  const std::string vector_sql = fmt::format(
      "SELECT v.rowid, v.distance, {} FROM email_vec v JOIN emails e ON e.id = v.rowid WHERE v.embedding MATCH "
      "vec_f32('{}') AND k = {} AND e.deleted_at IS NULL ORDER BY v.distance",
      cols, json_vector(query_vec), 2 * kK);
  // FTS5's bm25 gives better matches smaller values, so the ascending order puts the best first.
  const std::string fts_sql = fmt::format(
      "SELECT f.rowid, bm25(emails_fts) AS rank, {} FROM emails_fts f JOIN emails e ON e.id = f.rowid WHERE "
      "emails_fts MATCH '{}' AND e.deleted_at IS NULL ORDER BY rank LIMIT {}",
      cols, query, 2 * kK);

  std::printf("%-8s %14s %14s %14s %14s %8s\n", "mails", "hybrid ms", "vec0 alone", "fts5 alone", "sum", "ratio");
  for (int rows : {10'000, 100'000}) {
    // Process id and row count in the name keep the two sizes, and benchmarks running at the same
    // time, in separate folders.
    const fs::path dir = fs::temp_directory_path() / fmt::format("halm-mail-bench-{}-{}", ::getpid(), rows);
    fs::create_directories(dir);
    auto reg = storage::open_all_stores(dir);
    if (!reg) {
      std::fprintf(stderr, "open: %s\n", reg.error().message().c_str());
      return 1;
    }
    storage::StorePool pool;
    (void)pool.install(std::move(*reg));
    fill(pool, rows);

    std::vector<double> ours;
    std::size_t n_hits = 0;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = Clock::now();
      auto hits = email::emails_hybrid_search(pool, query, kK, models);
      // The clock is read before the result is checked, so error handling is not part of the time.
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!hits) {
        std::fprintf(stderr, "search: %s\n", hits.error().message().c_str());
        return 1;
      }
      n_hits = hits->size();
    }
    const fs::path db = storage::domain_db_path(storage::Domain::Mail, dir);
    const double v = cli_median(cli, vec0, db, vector_sql);
    const double f = cli_median(cli, vec0, db, fts_sql);
    const double h = median(ours);
    // The ratio compares the search with its two parts run one after the other: 12 ms against 8 +
    // 2 ms prints 1.20.
    std::printf("%-8d %14.3f %14.3f %14.3f %14.3f %8.2f   (%zu hits)\n", rows, h, v, f, v + f, h / (v + f), n_hits);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
