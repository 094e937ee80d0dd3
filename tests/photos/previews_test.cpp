// Previews and migrated files over real stores and files, checked with
// ImageMagick's identify and libjpeg-turbo's djpeg.
#include <atomic>
#include <thread>

#include "common/base64.h"
#include "photos/previews.h"
#include "photos/thumbs.h"
#include "photos_test_util.h"

namespace halm::photos {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the preview and migration writers on a temporary app folder and checks the files they
// leave. make_image has convert create an original, Previews::add stores its row, and preview asks
// for the JPEG by photo id, so a test must make and add a photo before asking. The semaphore test
// needs neither store nor picture: it drives FairSemaphore with threads. The last test writes
// named blobs and looks at the names refused and the links replaced.
void make_image(const fs::path& out, const std::vector<std::string>& spec) {
  std::vector<std::string> args{halm::testing::imagemagick_convert()};
  args.insert(args.end(), spec.begin(), spec.end());
  args.push_back(out.string());
  fs::create_directories(out.parent_path());
  ASSERT_EQ(run_tool(args).status, 0);
}

struct Previews {
  Stores st;
  TempDir app{"halm-app"};
  fs::path pics = app / "pics";
  std::int64_t add(const std::string& rel, std::optional<std::vector<std::uint8_t>> phash = std::nullopt) {
    NewPhoto p = new_photo(pics.string(), rel);
    p.abspath = (pics / rel).string();
    p.phash = std::move(phash);
    return ok(add_photo(p, 1, Upsert::Merge, st.pool));
  }
  std::expected<std::string, std::string> preview(std::int64_t id) { return ensure_preview(id, app.path(), st.pool); }
};

TEST(Preview, BaselineJpegOfTheBoxWithoutAlpha) {
  Previews p;
  make_image(p.pics / "small.png", {"-size", "100x80", "xc:none", "-fill", "red", "-draw", "rectangle 10,10 60,60"});
  const std::int64_t id = p.add("small.png", std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0});
  auto path = p.preview(id);
  ASSERT_TRUE(path) << path.error();
  // The phash bytes 1, 0, 0 and so on appear as 0000000000000001, the first byte in the lowest
  // place; the folder 00 is the name's first two digits.
  EXPECT_EQ(*path, (p.app / "blobs" / "photo-previews" / "00" / ("0000000000000001-" + std::to_string(id) + ".jpg")).string());
  auto info = run_tool({"identify", "-format", "%w %h %Q %[interlace] %[channels]", *path});
  // The 100x80 picture is enlarged to a 2048 box: 80 * 2048 / 100 is 1638.4, giving 1638.
  EXPECT_EQ(info.out, "2048 1638 82 None srgb");
  auto dj = run_tool({"djpeg", "-pnm", "-outfile", (p.app / "out.ppm").string(), *path});
  EXPECT_EQ(dj.status, 0);
  EXPECT_EQ(halm::testing::read_bytes(p.app / "out.ppm").substr(0, 2), "P6");  // three channels: alpha is gone

  // A second request answers the same file without decoding: the original may even be gone.
  fs::remove(p.pics / "small.png");
  auto again = p.preview(id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *path);
  fs::remove(*path);
  // With the preview gone too, the original has to be opened again, and its absence now shows.
  EXPECT_EQ(p.preview(id).error(), "original not found: " + (p.pics / "small.png").string());
}

TEST(Preview, NamesFailuresAndOrientation) {
  Previews p;
  make_image(p.pics / "tall.tiff", {"-size", "40x20", "gradient:red-blue", "-orient", "RightTop"});
  const std::int64_t id = p.add("tall.tiff");
  auto path = p.preview(id);
  ASSERT_TRUE(path) << path.error();
  // Without a phash the id names the file, under a folder called id.
  EXPECT_EQ(*path, (p.app / "blobs" / "photo-previews" / "id" / ("id" + std::to_string(id) + ".jpg")).string());
  // Stored as 40x20 with a quarter turn, it is 20x40 upright, and its long side becomes 2048.
  EXPECT_EQ(run_tool({"identify", "-format", "%w %h", *path}).out, "1024 2048");  // upright

  EXPECT_EQ(p.preview(999).error(), "sqlite: Query returned no rows");
  ok(soft_delete(2, id, p.st.pool));
  // A soft-deleted photo gives the same error as an id that never existed, although its preview
  // was already written.
  EXPECT_EQ(p.preview(id).error(), "sqlite: Query returned no rows");

  // Only the PNG signature is right, so the file is found but cannot be decoded.
  halm::testing::write_bytes(p.pics / "broken.png", "\x89PNG\r\n\x1A\n nothing after");
  auto bad = p.preview(p.add("broken.png"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("decode: migration 0 failed: decode: ", 0), 0u) << bad.error();
}

TEST(Preview, AtMostThreeAtOnceInArrivalOrder) {
  // Arrival order: all three permits held, five callers queue in a known order,
  // then one permit goes round; each caller passes it on when done.
  FairSemaphore s(3);
  std::vector<int> order;
  std::mutex mu;
  for (int i = 0; i < 3; ++i) s.acquire();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    // The next thread starts only when waiting() has reached i + 1, so the queue order is the
    // order of i.
    waiters.emplace_back([&, i] {
      FairSemaphore::Permit p(s);
      // Taken after the permit and so released before it: the next caller is let in only once this
      // index is recorded.
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    while (s.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Only one of the three held permits is given back, so the callers must run one by one.
  s.release();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  // At most three at once, and three do run together.
  FairSemaphore three(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 9; ++i)
    workers.emplace_back([&] {
      FairSemaphore::Permit p(three);
      const int now = ++inside;
      // Raises most to now unless another thread has raised it as far; a failed exchange reloads
      // m, and the loop compares again.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      // Stay until three are inside together (bounded), so the test sees the bound reached.
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (most.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      --inside;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(most.load(), 3);
}

TEST(MigrationBlob, WritesPlainNamesOnlyAndReplacesLinks) {
  TempDir app("halm-app");
  auto r = migration_write_blob("photo.jpg", base64::encode("abc"), app.path());
  ASSERT_TRUE(r) << r.error();
  const fs::path m = app.path() / "blobs" / "migrated-photos";
  EXPECT_EQ(*r, (m / "photo.jpg").string());
  EXPECT_EQ(halm::testing::read_bytes(m / "photo.jpg"), "abc");
  // The length given for the name with a NUL keeps all three characters; without it the string
  // would end at a.
  for (const std::string& bad : std::vector<std::string>{std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                                std::string("C:x"), std::string("a\0b", 3), std::string("line\nbreak"), std::string("tab\t"),
                                std::string("del\x7f"), std::string("c1\xc2\x85"), std::string("sep\xe2\x80\xa8")}) {
    auto x = migration_write_blob(bad, base64::encode("abc"), app.path());
    ASSERT_FALSE(x) << bad;
    EXPECT_EQ(x.error(), "invalid filename: " + bad);
  }
  // Three characters without padding, then one outside the alphabet; rfind at position 0 asks only
  // that the error starts with this prefix.
  EXPECT_EQ(migration_write_blob("p.jpg", "YWJ", app.path()).error().rfind("b64 decode: ", 0), 0u);
  EXPECT_EQ(migration_write_blob("p.jpg", "YW*j", app.path()).error().rfind("b64 decode: ", 0), 0u);

  // A link planted at the target is replaced; the file it pointed to is untouched.
  halm::testing::write_bytes(app.path() / "victim.txt", "keep");
  fs::create_symlink(app.path() / "victim.txt", m / "planted.jpg");
  ASSERT_TRUE(migration_write_blob("planted.jpg", base64::encode("new"), app.path()));
  EXPECT_EQ(halm::testing::read_bytes(app.path() / "victim.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(m / "planted.jpg"));
  EXPECT_EQ(halm::testing::read_bytes(m / "planted.jpg"), "new");
  // A second write with the same name replaces the first.
  ASSERT_TRUE(migration_write_blob("photo.jpg", base64::encode("xyz!"), app.path()));
  EXPECT_EQ(halm::testing::read_bytes(m / "photo.jpg"), "xyz!");
}

}  // namespace
}  // namespace halm::photos
