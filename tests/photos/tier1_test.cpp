// The tier-1 worker with injected clock, sleep, mode and file writer, over
// real stores and real image files made by ImageMagick.
#include <fcntl.h>
#include <unistd.h>

#include "photos/thumbs.h"
#include "photos/tier1_worker.h"
#include "photos_test_util.h"
#include "support/private_profile.h"

namespace halm::photos {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

std::string convert_bin() { return halm::testing::imagemagick_convert(); }

// The spec goes between the program and the output path, and ImageMagick picks the file format
// from the extension of out. ASSERT_EQ returns from this helper alone, so after a failed
// conversion the calling test runs on without its image.
void make_image(const fs::path& out, const std::vector<std::string>& spec) {
  std::vector<std::string> args{convert_bin()};
  args.insert(args.end(), spec.begin(), spec.end());
  args.push_back(out.string());
  fs::create_directories(out.parent_path());
  auto r = run_tool(args, true);
  ASSERT_EQ(r.status, 0) << r.out;
}

std::string log_text() { return halm::testing::read_bytes(halm::test::private_log()); }

// One worker over fresh stores and folders, with its clock, sleep, mode, disk usage and file
// writer under the test's control. The order of the members matters: w comes last because its
// initialiser calls deps(), which takes the address of st.pool and captures this. Since the
// lambdas hold this, a Worker has to stay where it was built.
struct Worker {
  Stores st;
  TempDir files{"halm-tier1"};
  fs::path pics = files / "pics";
  fs::path thumbs = files / "thumbs";
  std::vector<ms> sleeps;
  search::IndexerMode mode = search::IndexerMode::Full;
  std::function<std::expected<void, std::string>(const fs::path&, std::string_view)> write;
  std::int64_t usage = 1;
  Tier1Worker w;
  Worker() : w(thumbs, deps()) { fs::create_directories(pics); }
  Tier1Deps deps() {
    Tier1Deps d;
    d.pool = &st.pool;
    // A fixed clock, so the tests can compare queued_at and deleted_at with the literal 777.
    d.now_ms = [] { return 777; };
    d.sleep = [this](ms m) { sleeps.push_back(m); };
    // Mode and usage are read at the time of the call, so a change between two cycles takes effect
    // in the next one.
    d.mode = [this] { return mode; };
    d.usage_mb = [this] { return usage; };
    d.write_file = [this](const fs::path& p, std::string_view b) -> std::expected<void, std::string> {
      if (write) return write(p, b);
      halm::testing::write_bytes(p, b);
      return {};
    };
    return d;
  }
  // Registers a row without touching the disk, so a test can add a photo whose file does not
  // exist. The size of 1 is not the file's real size. Pending photos are taken newest mtime first,
  // which is why tests that depend on the order pass different mtimes.
  std::int64_t add(const std::string& rel, std::int64_t mtime = 1000) {
    NewPhoto p;
    p.watched_dir = pics.string();
    p.relpath = rel;
    p.abspath = (pics / rel).string();
    p.mtime = mtime;
    p.size_bytes = 1;
    return ok(add_photo(p, 1, Upsert::Merge, st.pool));
  }
  // cols is pasted into the SELECT, so expressions work as well as column names; the CLI puts a |
  // between columns and prints NULL as nothing.
  std::string row(std::int64_t id, const std::string& cols) {
    return st.photos_cli("SELECT " + cols + " FROM photos WHERE id=" + std::to_string(id));
  }
};

TEST(Tier1, HashGoldensAndNamesThatAreNeverShared) {
  Worker t;
  make_image(t.pics / "white.png", {"-size", "64x48", "xc:white"});
  make_image(t.pics / "white2.png", {"-size", "64x48", "xc:white"});
  // The rectangle covers columns 0 to 3 of all 8 rows, so each row is half black and half white
  // and gives the same hash byte, F0. An image of one colour hashes to 0, which makes the two
  // white files collide.
  make_image(t.pics / "half.png", {"-size", "8x8", "xc:white", "-fill", "black", "-draw", "rectangle 0,0 3,7"});
  const auto w1 = t.add("white.png", 3), w2 = t.add("white2.png", 2), half = t.add("half.png", 1);
  auto n = t.w.batch(10);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(t.row(w1, "hex(phash), width, height"), "0000000000000000|64|48");
  EXPECT_EQ(t.row(half, "hex(phash), width, height"), "F0F0F0F0F0F0F0F0|8|8");
  // The folder is the first two hex digits of the hash, and the photo id in the name keeps the two
  // white images apart: both go to 00 with sixteen zeros and differ in the id alone.
  const fs::path f1 = t.thumbs / "00" / ("0000000000000000-" + std::to_string(w1) + ".webp");
  const fs::path f2 = t.thumbs / "00" / ("0000000000000000-" + std::to_string(w2) + ".webp");
  EXPECT_EQ(t.row(w1, "thumb_path"), f1.string());
  EXPECT_EQ(t.row(w2, "thumb_path"), f2.string());  // equal hashes, files of their own
  EXPECT_TRUE(fs::is_regular_file(f1));
  EXPECT_TRUE(fs::is_regular_file(f2));
  EXPECT_TRUE(fs::is_regular_file(t.thumbs / "f0" / ("f0f0f0f0f0f0f0f0-" + std::to_string(half) + ".webp")));
  // The embedding job follows the thumbnail.
  EXPECT_EQ(t.st.photos_cli("SELECT entity_id, status, queued_at FROM embed_jobs ORDER BY entity_id"),
            std::to_string(w1) + "|pending|777\n" + std::to_string(w2) + "|pending|777\n" + std::to_string(half) + "|pending|777");
  EXPECT_EQ(average_hash(imaging::blank(3, 3, 3)), 0u);
}

TEST(Tier1, ThumbnailSizesFollowTheBoxAndTheOrientation) {
  Worker t;
  struct Case {
    const char* name;
    std::vector<std::string> spec;
    const char* stored;  // width|height
    const char* thumb;   // "W H"
  };
  // The longer side becomes 256 and the other follows, also when that means enlarging: 30x20 gives
  // 20 * 256 / 30 = 170.67, rounded to 171. For 1x1000 the width would be 0.256 and is kept at 1.
  // RightTop is a quarter turn, so the 20x40 TIFF is shown as 40x20 and gives 256x128, while its
  // row keeps 20 and 40.
  const std::vector<Case> cases = {
      {"wide.png", {"-size", "100x50", "gradient:red-blue"}, "100|50", "256 128"},
      {"big.jpg", {"-size", "4000x3000", "gradient:red-blue"}, "4000|3000", "256 192"},
      {"thin.png", {"-size", "1x1000", "gradient:red-blue"}, "1|1000", "1 256"},
      {"square.png", {"-size", "256x256", "gradient:red-blue"}, "256|256", "256 256"},
      {"anim.gif", {"-size", "30x20", "xc:red", "-size", "30x20", "xc:blue"}, "30|20", "256 171"},
      {"paged.tiff", {"-size", "20x40", "gradient:red-blue", "-orient", "RightTop"}, "20|40", "256 128"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    make_image(t.pics / cases[i].name, cases[i].spec);
    t.add(cases[i].name, static_cast<std::int64_t>(100 - i));
  }
  auto n = t.w.batch(10);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::int64_t id = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(t.row(id, "width || '|' || height"), cases[i].stored);
    const fs::path thumb = t.row(id, "thumb_path");
    auto info = run_tool({"webpinfo", thumb.string()});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Chunk VP8L"), std::string::npos);
    auto dec = run_tool({"dwebp", thumb.string(), "-pam", "-o", (t.files / "t.pam").string()}, true);
    EXPECT_EQ(dec.status, 0) << dec.out;
    auto id_size = run_tool({"identify", "-format", "%w %h", thumb.string()});
    EXPECT_EQ(id_size.out, cases[i].thumb);
  }
}

TEST(Tier1, JpegExifOrientationTurnsTheThumbnailNotTheRow) {
  Worker t;
  make_image(t.pics / "base.jpg", {"-size", "40x20", "gradient:red-blue"});
  // APP1 Exif with orientation 6 after the SOI marker.
  std::string jpeg = halm::testing::read_bytes(t.pics / "base.jpg");
  // A little-endian TIFF header whose directory starts at byte 8, then one entry: tag 0x0112, type
  // SHORT, count 1, value 6, and no further directory. The lengths are spelled out because a
  // string built from a plain literal would end at its first NUL.
  std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                     std::string("\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 12) + std::string("\0\0\0\0", 4);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length is big-endian and counts its own two bytes but not the marker: the payload
  // is 6 + 26 = 32 bytes, so the field holds 34.
  std::string seg = std::string("\xFF\xE1", 2) + char((payload.size() + 2) >> 8) + char((payload.size() + 2) & 255) + payload;
  halm::testing::write_bytes(t.pics / "turned.jpg", jpeg.substr(0, 2) + seg + jpeg.substr(2));
  const std::int64_t id = t.add("turned.jpg");
  ASSERT_TRUE(t.w.batch(10));
  EXPECT_EQ(t.row(id, "width || 'x' || height"), "40x20");
  EXPECT_EQ(run_tool({"identify", "-format", "%w %h", t.row(id, "thumb_path")}).out, "128 256");
}

TEST(Tier1, FailuresMissingFilesAndMissingFolders) {
  Worker t;
  halm::testing::write_bytes(t.pics / "broken.jpg", "\xFF\xD8\xFF garbage");
  make_image(t.pics / "real.heic", {"-size", "16x16", "xc:red"});
  const std::int64_t broken = t.add("broken.jpg", 5), heic = t.add("real.heic", 4), gone = t.add("gone.jpg", 3);
  // A sparse file one byte over the source cap.
  {
    int fd = ::open((t.pics / "huge.png").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 536870913 is 512 MiB plus one byte. ftruncate sets the size without writing data, so the
    // file costs almost no disk space.
    ASSERT_EQ(::ftruncate(fd, 536870913), 0);
    ::close(fd);
  }
  const std::int64_t huge = t.add("huge.png", 2);
  auto n = t.w.batch(10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);  // the missing file, soft-deleted
  // The marker in thumb_path takes a failed photo out of the pending rows; otherwise these, with
  // their newer mtimes, would be picked before ok.png in the batches of one below.
  for (auto id : {broken, heic, huge}) EXPECT_EQ(t.row(id, "thumb_path"), "__error__");
  EXPECT_EQ(t.row(gone, "deleted_at"), "777");
  const std::string log = log_text();
  EXPECT_NE(log.find("[halm:tier1] photo id=" + std::to_string(heic) + " name=…/real.heic failed: migration 0 failed: decode: "),
            std::string::npos);
  EXPECT_EQ(log.find("no HEIC decoder on this platform"), std::string::npos);
  EXPECT_NE(log.find("[halm:tier1] photo id=" + std::to_string(huge) +
                     " name=…/huge.png failed: migration 0 failed: source too large (536870913 bytes)"),
            std::string::npos);

  // A folder that is not there keeps its rows pending and out of the queue.
  NewPhoto away;
  // Here the watched folder itself is absent, unlike gone.jpg, whose folder exists. That may be an
  // unplugged drive, so the row must not be soft-deleted.
  away.watched_dir = (t.files / "unplugged").string();
  away.relpath = "x.jpg";
  away.abspath = away.watched_dir + "/x.jpg";
  away.mtime = 9999;  // newest: first in the queue
  away.size_bytes = 1;
  const std::int64_t aid = ok(add_photo(away, 1, Upsert::Merge, t.st.pool));
  make_image(t.pics / "ok.png", {"-size", "4x4", "xc:green"});
  const std::int64_t okid = t.add("ok.png", 1);
  EXPECT_EQ(*t.w.batch(1), 0u);  // meets the missing folder
  EXPECT_EQ(t.row(aid, "deleted_at IS NULL AND thumb_path IS NULL"), "1");
  EXPECT_EQ(*t.w.batch(1), 1u);  // the next batch passes it over
  EXPECT_NE(t.row(okid, "thumb_path"), "");
  fs::create_directories(away.watched_dir);  // the drive is back: the missing file goes now
  EXPECT_EQ(*t.w.batch(1), 1u);
  EXPECT_EQ(t.row(aid, "deleted_at"), "777");
}

TEST(Tier1, AFullDiskMarksNothingAndBacksOffOnce) {
  Worker t;
  for (int i = 0; i < 10; ++i) {
    make_image(t.pics / ("p" + std::to_string(i) + ".png"), {"-size", "4x4", "xc:blue"});
    t.add("p" + std::to_string(i) + ".png", 10 - i);
  }
  t.write = [](const fs::path&, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No space left on device (os error 28)"));
  };
  const auto before = log_text().size();
  t.w.cycle();
  const std::string log = log_text().substr(before);
  std::size_t lines = 0;
  for (std::size_t p = log.find("[halm:tier1] photo id="); p != std::string::npos; p = log.find("[halm:tier1] photo id=", p + 1))
    ++lines;
  EXPECT_EQ(lines, 10u);
  EXPECT_NE(log.find("[halm:tier1] 10 transient failure(s) (disk full?) — backing off 30s"), std::string::npos);
  // One 30-second pause for the whole batch, not one per photo, then the 2 seconds of a cycle that
  // finished nothing.
  EXPECT_EQ(t.sleeps, (std::vector<ms>{30000ms, 2000ms}));
  // thumb_path is still NULL, so the photos stay pending and can be tried again once there is
  // room.
  EXPECT_EQ(t.st.photos_cli("SELECT COUNT(*) FROM photos WHERE thumb_path IS NULL"), "10");
}

TEST(Tier1, GatesAndPacing) {
  Worker t;
  make_image(t.pics / "a.png", {"-size", "4x4", "xc:blue"});
  auto meta = [&](const char* key, const char* value) {
    t.st.photos_cli(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES ('") + key + "', '" + value + "')");
  };
  struct Step {
    const char* name;
    std::function<void()> set;
    std::vector<ms> want;
  };
  const std::int64_t id = t.add("a.png");
  // The steps build on each other, since meta values and the mode carry over. The cap of 0 blocks
  // with a usage of 1; the value abc is not a number and does not block, as the step after the
  // pause shows by finishing a photo with it still set.
  const std::vector<Step> steps = {
      {"indexing off", [&] { meta("policy.indexing.photos", "false"); }, {10000ms}},
      {"cap 0", [&] { meta("policy.indexing.photos", "true"); meta("policy.cap.photos_mb", "0"); }, {10000ms}},
      {"paused", [&] { meta("policy.cap.photos_mb", "abc"); t.mode = search::IndexerMode::Paused; }, {5000ms}},
      {"full, one done", [&] { t.mode = search::IndexerMode::Full; }, {50ms}},
      {"full, nothing left", [] {}, {2000ms}},
      {"throttled, nothing left", [&] { t.mode = search::IndexerMode::Throttled; }, {2000ms}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.set();
    t.sleeps.clear();
    t.w.cycle();
    EXPECT_EQ(t.sleeps, s.want);
    if (std::string(s.name) == "paused") {
      EXPECT_EQ(t.row(id, "thumb_path IS NULL"), "1");
    }
  }
  make_image(t.pics / "b.png", {"-size", "4x4", "xc:red"});
  t.add("b.png");
  t.sleeps.clear();
  t.w.cycle();
  EXPECT_EQ(t.sleeps, (std::vector<ms>{1000ms}));  // throttled: one photo, then a second's pause
  // The pending query fails: one log line and two seconds.
  t.st.photos_cli("ALTER TABLE photos RENAME TO photos_gone");
  t.sleeps.clear();
  t.w.cycle();
  EXPECT_EQ(t.sleeps, (std::vector<ms>{2000ms}));
  EXPECT_NE(log_text().find("[halm:tier1] batch failed (throttled): sqlite: prepare: no such table: photos"), std::string::npos);
}

}  // namespace
}  // namespace halm::photos
