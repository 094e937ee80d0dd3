// Every local file command against a link flipped inside the granted folder
// while it runs: a second thread keeps switching "flip" between a folder
// inside and one outside, and swaps the real folder "sw" with a link to the
// outside one. No answer may carry the outside folder's content and nothing
// outside may be moved or changed, however the calls fall against the flips.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/hash.h"
#include "common/held_dir.h"
#include "files/local_fs.h"
#include "files/private_home.h"
#include "files/support.h"

namespace halm::files {
namespace {

using testing::PrivateHome;
using testing::read_file;
using testing::uri;
using testing::write_file;

constexpr int kCalls = 300;                    // per command and path
constexpr auto kTimePerCommand = std::chrono::seconds(4);
const std::string kInside = "inside needle line\n";
const std::string kOutside = "OUTSIDE needle line, longer than the inside one\n";

// Every file below `dir` with its content, links as their targets.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel] = "<dir>";
  }
  return out;
}

class LinkFlip : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // Inside the private home, on the same file system as its trash.
    base = PrivateHome::get().home() / ("flip" + std::to_string(n++));
    granted = base / "granted";
    outside = base / "outside";
    fill(granted / "inside", kInside);
    fill(granted / "sw", kInside);
    fill(outside, kOutside);
    write_file(outside / "outside-only.txt", kOutside);
    fs::create_directory_symlink(granted / "inside", granted / "flip");
    fs::create_directory_symlink(outside, granted / "sw-alt");
    roots = {granted.string()};
    before = snapshot(outside);
  }
  void TearDown() override {
    stop_flipping();
    fs::remove_all(base);
  }

  // A folder with the same names on both sides, so a flipped path always
  // finds something to answer with.
  void fill(const fs::path& dir, const std::string& content) {
    write_file(dir / "secret.txt", content);
    write_file(dir / "sub" / "deep.txt", content);
    for (int i = 0; i < kCalls; ++i) {
      write_file(dir / ("victim-" + std::to_string(i)), content);
      write_file(dir / ("mover-" + std::to_string(i)), content);
    }
  }

  void start_flipping() {
    flipper = std::thread([this] {
      const fs::path flip = granted / "flip", spare = granted / ".flip-new";
      bool out = false;
      while (!stop) {
        // "flip" is retargeted in one rename; "sw" and "sw-alt" trade places in one exchange.
        out = !out;
        std::error_code ec;
        fs::remove(spare, ec);
        fs::create_directory_symlink(out ? outside : granted / "inside", spare, ec);
        ::rename(spare.c_str(), flip.c_str());
        ::renameat2(AT_FDCWD, (granted / "sw").c_str(), AT_FDCWD, (granted / "sw-alt").c_str(), RENAME_EXCHANGE);
        ++flips;
        // A short rest lets the calls meet both states, not only the one a
        // descheduled flipper happens to leave behind.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  void stop_flipping() {
    stop = true;
    if (flipper.joinable()) flipper.join();
  }

  // What one call did: refused (a flip caught it), answered from inside, or reached outside.
  enum class Answer { refused, inside, outside };
  static Answer answer(bool ok, bool reached_outside) {
    return reached_outside ? Answer::outside : ok ? Answer::inside : Answer::refused;
  }

  // Calls `call` for each of the two flipped folders until kCalls each or the
  // time is up. Some calls must succeed, or refusing everything would pass.
  void run(const std::string& command, const std::function<Answer(const fs::path& dir, int i)>& call) {
    int calls = 0, outside_answers = 0, inside_answers = 0;
    const auto until = std::chrono::steady_clock::now() + kTimePerCommand;
    for (int i = 0; i < kCalls && std::chrono::steady_clock::now() < until; ++i) {
      for (const char* dir : {"flip", "sw"}) {
        ++calls;
        const Answer a = call(granted / dir, i);
        outside_answers += a == Answer::outside;
        inside_answers += a == Answer::inside;
      }
    }
    std::cout << command << ": outside answers " << outside_answers << " of " << calls << " calls (" << inside_answers
              << " answered from inside)\n";
    EXPECT_EQ(outside_answers, 0) << command << " answered from outside the granted folder";
    EXPECT_GT(inside_answers, 0) << command << " never answered at all";
  }

  // Every local file command in turn against the flips.
  void every_command();

  fs::path base, granted, outside;
  std::vector<std::string> roots;
  std::map<std::string, std::string> before;
  FsEnv env{PrivateHome::get().home()};
  std::thread flipper;
  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
};

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

void LinkFlip::every_command() {
  const std::string outside_sha = hash::sha256_hex(kOutside);
  const std::string outside_b64_head = "T1VUU0lERS";  // "OUTSIDE" in Base64
  start_flipping();

  run("local_fs_read_file", [&](const fs::path& d, int) {
    auto r = local_fs_read_file(uri(d / "secret.txt"), roots, std::nullopt, env);
    return answer(r.has_value(), r && has(*r, "OUTSIDE"));
  });
  run("local_fs_read_file base64", [&](const fs::path& d, int) {
    auto r = local_fs_read_file(uri(d / "sub" / "deep.txt"), roots, std::string("base64"), env);
    return answer(r.has_value(), r && r->starts_with(outside_b64_head));
  });
  run("local_fs_hash_file", [&](const fs::path& d, int) {
    auto r = local_fs_hash_file(uri(d / "secret.txt"), roots, env);
    return answer(r.has_value(), r && *r == outside_sha);
  });
  run("local_fs_hash_files", [&](const fs::path& d, int) {
    auto r = local_fs_hash_files({uri(d / "secret.txt"), uri(d / "sub" / "deep.txt")}, roots, env);
    bool ok = false, out = false;
    for (const auto& h : r.value_or(std::vector<LocalFsFileHash>{})) {
      ok = ok || h.error.empty();
      out = out || h.sha256 == outside_sha;
    }
    return answer(ok, out);
  });
  run("local_fs_stat", [&](const fs::path& d, int) {
    auto r = local_fs_stat(uri(d / "secret.txt"), roots, env);
    return answer(r.has_value(), r && r->size == kOutside.size());
  });
  run("local_fs_list_dir", [&](const fs::path& d, int i) {
    auto r = local_fs_list_dir(uri(d), roots, i % 2 == 1, 20, env);
    bool out = false;
    for (const auto& e : r.value_or(std::vector<LocalFsEntry>{}))
      out = out || e.name == "outside-only.txt" || (e.kind == "file" && e.size == kOutside.size());
    return answer(r && !r->empty(), out);
  });
  run("local_fs_search", [&](const fs::path& d, int) {
    auto r = local_fs_search(uri(d), roots, "needle", 5, env);
    bool out = false;
    for (const auto& h : r.value_or(std::vector<LocalFsSearchHit>{})) out = out || has(h.snippet, "OUTSIDE");
    return answer(r && !r->empty(), out);
  });
  run("local_fs_trash", [&](const fs::path& d, int i) {
    const std::string name = "victim-" + std::to_string(i);
    auto r = local_fs_trash(uri(d / name), roots, env);
    return answer(r.has_value(), !fs::exists(outside / name));
  });
  run("local_fs_move", [&](const fs::path& d, int i) {
    const std::string name = "mover-" + std::to_string(i);
    const fs::path to = granted / (d.filename().string() + "-moved-" + std::to_string(i));
    auto r = local_fs_move(uri(d / name), uri(to), roots, env);
    return answer(r.has_value(),
                  !fs::exists(outside / name) || (fs::exists(to) && has(read_file(to), "OUTSIDE")));
  });
  run("local_fs_write_file", [&](const fs::path& d, int i) {
    const std::string name = "written-" + std::to_string(i);
    auto r = local_fs_write_file(uri(d / name), roots, "new", std::nullopt, env);
    (void)local_fs_write_file(uri(d / "secret.txt"), roots, kInside, std::nullopt, env);
    return answer(r.has_value(), fs::exists(outside / name));
  });
  run("local_fs_mkdir", [&](const fs::path& d, int i) {
    const std::string name = "made-" + std::to_string(i);
    auto r = local_fs_mkdir(uri(d / name / "below"), roots, env);
    return answer(r.has_value(), fs::exists(outside / name));
  });

  stop_flipping();
  EXPECT_GT(flips.load(), 0);
  EXPECT_EQ(snapshot(outside), before) << "something outside the granted folder was moved or changed";
  // Whatever reached the trash came from inside.
  for (const auto& e : fs::directory_iterator(PrivateHome::get().trash() / "files")) {
    if (e.path().filename().string().starts_with("victim-")) {
      EXPECT_FALSE(has(read_file(e.path()), "OUTSIDE")) << e.path();
    }
  }
}

TEST_F(LinkFlip, NoCommandReachesOutsideTheGrantedFolder) { every_command(); }

// The same where the kernel has no openat2 and each step is walked by hand.
TEST_F(LinkFlip, NoCommandReachesOutsideTheGrantedFolderWithoutOpenat2) {
  struct WalkOnly {
    WalkOnly() { held_dir_testing::set_walk_only(true); }
    ~WalkOnly() { held_dir_testing::set_walk_only(false); }
  } walk_only;
  every_command();
}

}  // namespace
}  // namespace halm::files
