// Tier-1 per photo over a folder of JPEGs: each file added as a pending row,
// then worked off in batches of 10 exactly as the worker does (decode at the
// smallest DCT scale covering the box, hash, thumbnail, lossless WebP,
// atomic write, row update, embedding job). Prints milliseconds per photo.
//   bench_photos_tier1 <folder of .jpg files>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench_stores.h"
#include "photos/tier1_worker.h"

using namespace halm;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_photos_tier1 <folder of jpg files>\n");
    return 2;
  }
  const std::filesystem::path pics = argv[1];
  bench::TempStores stores;
  storage::StorePool& pool = stores.pool;
  const std::filesystem::path& dir = stores.dir;
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(pics)) {
    if (e.path().extension() != ".jpg") continue;
    photos::NewPhoto p;
    p.watched_dir = pics.string();
    p.relpath = e.path().filename().string();
    p.abspath = e.path().string();
    p.mtime = 1;
    p.size_bytes = static_cast<std::int64_t>(e.file_size());
    if (!photos::add_photo(p, 1, photos::Upsert::Merge, pool)) return 1;
    ++n;
  }
  photos::Tier1Deps deps;
  deps.pool = &pool;
  deps.sleep = [](std::chrono::milliseconds) {};
  photos::Tier1Worker worker(dir / "blobs" / "photo-thumbs", deps);
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t done = 0;
  while (done < n) {
    auto r = worker.batch(10);
    if (!r || *r == 0) return 3;
    done += *r;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.1f\n", ms / static_cast<double>(n));
  return 0;
}
