// A bot with a 90 MB mixed corpus (prose of varied lengths, CSV and JSON,
// near-incompressible "PDF" bytes; about 900 files from 200 bytes to 8 MB in
// nested folders), packed and unpacked by our code side by side with GNU tar
// on the same files: `tar --format=gnu -czf` of the bot folder into a file and
// `tar -xzf` of that file into an empty folder. Both sides run alternately,
// several times, on a warm page cache; the medians and their ratio are printed.
// Our pack includes the Base64 text the page receives, our unpack the Base64
// decoding, the temporary folder and its move onto the bot id.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/bot_bundle.h"
#include "agent/fs_tree.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace halm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;
constexpr std::uint64_t kCorpusBytes = 90'000'000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Prose from a small vocabulary, so it compresses like real notes (about 3:1).
std::string prose(std::mt19937_64& rng, std::size_t n) {
  static const char* words[] = {"agent", "corpus", "the", "of", "and", "bundle", "index", "photo", "library", "search",
                                "result", "which", "between", "folder", "reads", "writes", "model", "vector", "a",
                                "in", "on", "quietly", "summer", "river", "harbour", "ledger", "notes", "meeting"};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += (rng() % 13 == 0) ? ".\n\n" : " ";
  }
  s.resize(n);
  return s;
}

std::string noise(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::uint64_t make_bot(const fs::path& bot) {
  std::mt19937_64 rng(90);
  write_file(bot / "bot.json", R"({"corpus":{"mode":"owned"},"kind":"halm-bot","name":"Bench","version":2})");
  write_file(bot / "instructions.md", prose(rng, 4000));
  write_file(bot / "prompts/welcome.md", "Welcome.\n");
  std::uint64_t total = 0;
  int i = 0;
  while (total < kCorpusBytes) {
    const int kind = i % 10;
    std::size_t size;
    std::string name;
    std::string data;
    const fs::path dir = bot / "corpus" / ("part" + std::to_string(i % 12)) / ("sub" + std::to_string(i % 5));
    if (kind < 6) {
      size = 200 + rng() % 60'000;
      data = prose(rng, size);
      name = "note" + std::to_string(i) + ".md";
    } else if (kind < 8) {
      size = 1000 + rng() % 200'000;
      data = prose(rng, size);
      name = "table" + std::to_string(i) + (kind == 6 ? ".csv" : ".json");
    } else {
      size = 20'000 + rng() % 400'000;
      data = noise(rng, size);
      name = "paper" + std::to_string(i) + ".pdf";
    }
    if (i % 400 == 399) {  // a few big documents
      size = 8'000'000;
      data = prose(rng, size / 2) + noise(rng, size / 2);
      name = "book" + std::to_string(i) + ".pdf";
    }
    write_file(dir / name, data);
    total += data.size();
    ++i;
  }
  std::printf("corpus: %d files, %.1f MB\n", i, static_cast<double>(total) / 1e6);
  return total;
}

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / ("halm-bench-bundle-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const std::string root = home.string();
  platform_dirs::EnvReader env = [root](std::string_view key) -> std::optional<std::string> {
    if (key == "HOME") return root;
    if (key == "XDG_DATA_HOME") return root + "/data";
    if (key == "HALM_APP_DIR") return std::string("bench");
    return std::nullopt;
  };
  const fs::path bots = home / "data/bench/bots";
  make_bot(bots / "src");
  const fs::path tgz = home / "gnu.tgz";
  const fs::path out = home / "gnu-out";

  std::vector<double> ours_pack, gnu_pack, ours_unpack, gnu_unpack;
  std::string b64;
  std::uint64_t ours_bytes = 0;
  for (int r = 0; r < kRuns; ++r) {
    auto t = Clock::now();
    auto packed = agent::bot_bundle::pack_bot("src", agent::bot_bundle::CorpusSpec{"owned", std::nullopt}, env);
    ours_pack.push_back(seconds_since(t));
    if (!packed) {
      std::fprintf(stderr, "pack: %s\n", packed.error().c_str());
      return 1;
    }
    b64 = std::move(packed->bundle_b64);
    ours_bytes = packed->bundle_bytes;

    t = Clock::now();
    if (run({"tar", "--format=gnu", "-czf", tgz.string(), "-C", (bots / "src").string(), "."}) != 0) return 1;
    gnu_pack.push_back(seconds_since(t));

    t = Clock::now();
    auto un = agent::bot_bundle::unpack_bot("copy", b64, env);
    ours_unpack.push_back(seconds_since(t));
    if (!un) {
      std::fprintf(stderr, "unpack: %s\n", un.error().c_str());
      return 1;
    }
    fs::create_directories(out);
    t = Clock::now();
    if (run({"tar", "-xzf", tgz.string(), "-C", out.string()}) != 0) return 1;
    gnu_unpack.push_back(seconds_since(t));

    (void)agent::fs_tree::remove_tree(bots / "copy");
    (void)agent::fs_tree::remove_tree(out);
  }
  std::printf("bundle: ours %.1f MB, GNU tar %.1f MB\n", static_cast<double>(ours_bytes) / 1e6,
              static_cast<double>(fs::file_size(tgz)) / 1e6);
  const double op = median(ours_pack), gp = median(gnu_pack), ou = median(ours_unpack), gu = median(gnu_unpack);
  std::printf("pack:   ours %.3f s, tar --format=gnu -czf %.3f s, ratio %.2f (goal <= 1.30)\n", op, gp, op / gp);
  std::printf("unpack: ours %.3f s, tar -xzf %.3f s, ratio %.2f (goal <= 1.30)\n", ou, gu, ou / gu);
  fs::remove_all(home);
  return 0;
}
