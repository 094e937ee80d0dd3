// The start-up scan of a folder tree with its pauses off: every entry walked,
// photo files stat'ed and queued on the ingest channel, which a second thread
// drains. Prints the seconds of the second of two runs (a warm cache).
//   bench_photos_scan <root>
#include <chrono>
#include <cstdio>
#include <thread>

#include "photos/dir_watcher.h"

using namespace halm;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path root = argv[1];
  photos::WatcherDeps deps;
  deps.sleep = [](std::chrono::milliseconds) {};
  double secs = 0;
  std::uint64_t queued = 0;
  for (int run = 0; run < 2; ++run) {
    auto [tx, rx] = photos::IngestChannel::make(photos::kIngestCapacity);
    std::thread drain([rx = std::move(rx)]() mutable {
      std::vector<photos::IngestMsg> batch;
      while (rx.recv_batch(batch, photos::kScanPauseEvery)) batch.clear();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto c = photos::initial_scan(root, root.string(), tx, std::nullopt, 1, deps);
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    queued = c.queued;
    { auto done = std::move(tx); }
    drain.join();
  }
  std::printf("%.3f %llu\n", secs, static_cast<unsigned long long>(queued));
  return 0;
}
