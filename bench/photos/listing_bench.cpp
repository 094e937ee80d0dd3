// Pages of 200 photos from a library of 42,000 generated rows, for every
// order at offsets 0, 20,000 and 40,000: the listing as it runs (an index
// scan) side by side with the same statement under NOT INDEXED (a scan of the
// table and a sort of every live row). Prints the median of each and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_stores.h"
#include "photos/listing.h"

using namespace halm;
using Clock = std::chrono::steady_clock;

namespace {

// Enough rows for the deepest page: about 2% are soft-deleted, which leaves some 41,160 live ones,
// and offset 40,000 plus 200 still fits.
constexpr int kRows = 42000;
constexpr int kRuns = 15;

// Sorts a copy. With 15 runs the result is index 7, the exact middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes all rows in one transaction with a fixed seed, so repeated runs list the same library. A
// failure ends the program, since timings on a partial library would mean nothing.
void fill(storage::StorePool& pool) {
  auto r = pool.with_conn(storage::Domain::Photos, [](sql::Db& db) -> storage::StorageResult<void> {
    return sql::with_transaction(
        db,
        [&]() -> storage::StorageResult<void> {
          std::mt19937_64 rng(2024);
          auto st = db.prepare(
              "INSERT INTO photos (watched_dir, relpath, abspath, mtime, size_bytes, width, height, exif_date, phash, "
              "thumb_path, added_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, 4000, 3000, ?6, ?7, ?8, 1, ?9)");
          if (!st) return std::unexpected(storage::StorageError(st.error()));
          for (int i = 0; i < kRows; ++i) {
            const std::int64_t mtime = 1'300'000'000'000LL + static_cast<std::int64_t>(rng() % 400'000'000'000ULL);
            std::optional<std::int64_t> exif;
            // About seven rows in ten get an exif date at or shortly before their mtime; the rest
            // bind NULL, so the COALESCE orders meet both cases.
            if (rng() % 10 < 7) exif = mtime - static_cast<std::int64_t>(rng() % 86'400'000ULL);
            // Upper-case and lower-case prefixes make the NOCASE order differ from the byte order:
            // bytewise IMG_ sorts before dsc, without case after it. The row number at the end
            // keeps each path unique even when the random parts repeat.
            const std::string rel = std::to_string(2010 + rng() % 14) + "/" + (rng() % 2 ? "IMG_" : "dsc") +
                                    std::to_string(rng() % 100000) + "_" + std::to_string(i) + ".jpg";
            std::string phash(8, '\0');
            // The random bytes may include zeros, so the value is bound as a blob, with its
            // length, and not as text.
            for (auto& c : phash) c = static_cast<char>(rng());
            std::optional<std::int64_t> deleted;
            if (rng() % 50 == 0) deleted = 5;
            // A stepped statement must be reset before SQLite accepts new bindings.
            st->reset();
            auto b = st->bind_all(std::string("/home/user/Pictures"), rel, "/home/user/Pictures/" + rel, mtime,
                                  static_cast<std::int64_t>(rng() % 8'000'000), exif, sql::Blob{phash},
                                  "/thumbs/" + std::to_string(i) + ".webp", deleted);
            if (!b) return std::unexpected(storage::StorageError(b.error()));
            if (auto s = st->run(); !s) return std::unexpected(storage::StorageError(s.error()));
          }
          return {};
        },
        [](std::string_view, const sql::Error& e) { return storage::StorageError(e); });
  });
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  // Runs after the rows are in, because ANALYZE records statistics of the present contents, and
  // the query planner uses them to choose an index.
  pool.with_conn(storage::Domain::Photos, [](sql::Db& db) -> storage::StorageResult<void> {
    (void)db.exec("ANALYZE");
    return {};
  });
}

// The same statement with the indexes switched off, read into the same rows.
double scan_and_sort_ms(storage::StorePool& pool, const std::string& q, std::int64_t offset) {
  std::string s = q;
  // The 13 is the length of " FROM photos " with both spaces. Only the first occurrence is
  // replaced; if list_sql stopped producing this exact text, replace would throw std::out_of_range
  // instead of timing the indexed statement twice.
  s.replace(s.find(" FROM photos "), 13, " FROM photos NOT INDEXED ");
  // The clock starts before the connection is taken and the statement prepared, so both are part
  // of the measured time.
  auto t0 = Clock::now();
  std::size_t n = 0;
  pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> storage::StorageResult<void> {
    auto st = db.prepare(s);
    if (!st) std::exit(2);
    // Parameters are looked up by name, so their position in the generated SQL does not matter.
    st->bind(sqlite3_bind_parameter_index(st->raw(), ":limit"), std::int64_t{200});
    st->bind(sqlite3_bind_parameter_index(st->raw(), ":offset"), offset);
    while (*st->step()) {
      // Rows are decoded, not just stepped over, so that the scan also pays for building its
      // results.
      auto row = photos::photo_row_with_phash_spec().read(*st);
      if (!row) std::exit(3);
      ++n;
    }
    return {};
  });
  // A short page would be less work and make the ratio meaningless. The exit codes 2 to 5 tell
  // which check failed.
  if (n != 200) std::exit(4);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  bench::TempStores stores;
  storage::StorePool& pool = stores.pool;
  fill(pool);
  std::printf("library: %d rows (about 2%% soft-deleted); page of 200; median of %d runs\n\n", kRows, kRuns);
  std::printf("%-34s %7s %12s %15s %8s\n", "order", "offset", "index (ms)", "scan+sort (ms)", "ratio");
  // `json_sort` selects the order for list_photos and `order` the one for list_sql. The two must
  // agree in each entry, or the two sides would time different statements. A null `json_sort`
  // leaves the filter's sort unset and so tests the default.
  struct Sort {
    const char* name;
    const char* json_sort;
    photos::Order order;
  };
  const Sort sorts[] = {{"name (relpath NOCASE ASC)", "name", photos::Order::NameAsc},
                        {"exif (COALESCE DESC)", "exif", photos::Order::SortKeyDesc},
                        {"mtime (mtime DESC)", "mtime", photos::Order::MtimeDesc},
                        {"oldest (COALESCE ASC)", "oldest", photos::Order::SortKeyAsc},
                        {"default (COALESCE DESC)", nullptr, photos::Order::SortKeyDesc}};
  // `worst0` grows from 0 to the slowest median at offset 0. `worst_ratio` starts far above a real
  // ratio, so the first page replaces it.
  double worst0 = 0, worst_ratio = 1e9;
  for (const Sort& s : sorts) {
    for (std::int64_t offset : {0, 20000, 40000}) {
      photos::ListFilter f;
      if (s.json_sort) f.sort = s.json_sort;
      f.limit = 200;
      f.offset = offset;
      std::vector<double> ours, base;
      // Both sides run in turn within each pass, so a change in the machine's load falls on both.
      for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        auto rows = photos::list_photos(f, pool);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!rows || rows->size() != 200) return 5;
        base.push_back(scan_and_sort_ms(pool, photos::list_sql(f, false, s.order), offset));
      }
      const double a = median(ours), b = median(base);
      if (offset == 0) worst0 = std::max(worst0, a);
      // The ratio is scan time over index time: 30 ms against 2 ms is 15x, and the smallest over
      // all orders and offsets is kept.
      worst_ratio = std::min(worst_ratio, b / a);
      std::printf("%-34s %7lld %12.3f %15.3f %7.1fx\n", s.name, static_cast<long long>(offset), a, b, b / a);
    }
  }
  // The goals are printed for the reader to compare; missing one does not change the exit code.
  std::printf("\nslowest page at offset 0: %.3f ms (goal < 10 ms); smallest speed-up: %.1fx (goal >= 5x)\n\n", worst0,
              worst_ratio);
  return 0;
}
