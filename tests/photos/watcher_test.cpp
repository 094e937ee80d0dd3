// The directory watcher on real temporary folders: the notifier's events, the
// scan's rules, the ingest thread and the start-up, with test receivers
// draining the channel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "app/hostlog.h"
#include "common/clock.h"
#include "photos/dir_watcher.h"
#include "photos/watched_dirs.h"
#include "photos_test_util.h"
#include "support/private_profile.h"
#include "support/open_stores.h"
#include "support/wait.h"

namespace halm::photos {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also replaces the content of an existing file. Some callers name a folder that does not exist
// yet and leave it to write_bytes to create it.
void touch(const fs::path& p, std::string_view bytes = "x") { halm::testing::write_bytes(p, bytes); }

// Waits (bounded) for the next message.
std::optional<IngestMsg> next(IngestChannel::Receiver& rx, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto m = rx.try_recv()) return m;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Waits for an Upsert or Remove of relpath; other messages are passed over.
template <class M>
std::optional<M> wait_for(IngestChannel::Receiver& rx, const std::string& relpath, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Short slices keep the overrun of limit to about 100 ms. A message that does not match has
    // been taken off the channel and is lost to later waits, so tests have to wait in the order
    // they expect.
    auto m = next(rx, 100ms);
    if (!m) continue;
    if (auto* x = std::get_if<M>(&*m); x && x->relpath == relpath) return *x;
  }
  return std::nullopt;
}

using halm::testing::eventually;

// The whole log of this process, lines of earlier tests included: a check that something is absent
// needs a name of its own or a cut at the earlier length.
std::string log_text() { return halm::testing::read_bytes(halm::test::private_log()); }

TEST(Watcher, PhotoPathsByExtension) {
  for (const char* yes : {"IMG.JPG", "a.Jpeg", "b.HEIC", "x.png", "y.gif", "z.bmp", "w.webp", "h.heif", "t.tiff", "dir/a.b.jpg"})
    EXPECT_TRUE(is_photo_path(yes)) << yes;
  // The match is on the complete extension after the last dot: tif is not in the set although tiff
  // is, and a name that begins with its one dot, such as .jpg, has no extension.
  for (const char* no : {"c.tif", "d.jpe", "e", "f.jpg.txt", ".jpg", "g.", "jpg"}) EXPECT_FALSE(is_photo_path(no)) << no;
  EXPECT_FALSE(is_photo_path(std::string("a.jp\xff")));
  EXPECT_EQ(hostlog::path_id("abc"), "e25ef552");
  // Times before 1970 become 0, and nanoseconds are cut, not rounded: 1 s and 999999999 ns give
  // 1999 ms, not 2000.
  EXPECT_EQ(file_time_ms(-5, 0), 0);
  EXPECT_EQ(file_time_ms(1, 999999999), 1999);
  auto f = file_facts("/pics/", "/pics/a/b.jpg");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->relpath, "a/b.jpg");
  EXPECT_EQ(f->abspath, "/pics/a/b.jpg");
  EXPECT_FALSE(file_facts("/pics", "/other/b.jpg"));
  EXPECT_FALSE(file_facts("/pics", "/pics"));
  EXPECT_FALSE(file_facts("/pics", "/pics/bad\xff.jpg"));  // not UTF-8: skipped
}

// A notifier on root that sends its events into a channel, with outside as a place to move things
// from and to. Both folders lie in one temporary directory, so a move between them is a plain
// rename. The notifier is declared after dir and rx and so is destroyed before them.
struct Watching {
  TempDir dir{"halm-watch"};
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
  IngestChannel::Receiver rx;
  std::unique_ptr<Notifier> notifier;
  std::atomic<int> overflows{0};
  Watching() {
    fs::create_directories(root);
    fs::create_directories(outside);
    auto [tx, r] = IngestChannel::make(1000);
    rx = std::move(r);
    auto n = Notifier::create([this] { ++overflows; });
    EXPECT_TRUE(n);
    notifier = std::move(*n);
    auto shared = std::make_shared<IngestChannel::Sender>(tx);
    const std::string w = root.string();
    auto rep = notifier->watch_tree(root, [shared, w, r = root](const FsEvent& e) { handle_fs_event(*shared, e, w, r); });
    EXPECT_TRUE(rep);
  }
};

TEST(Watcher, CreateCloseWriteDeleteAndRenames) {
  Watching w;
  touch(w.root / "a.jpg", "12345");
  auto up = wait_for<UpsertMsg>(w.rx, "a.jpg");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->watched_dir, w.root.string());
  EXPECT_EQ(up->abspath, (w.root / "a.jpg").string());
  // 0 marks a live event; the scans below pass numbers of their own.
  EXPECT_EQ(up->scan, 0u);
  // The writer's close gives the final size.
  bool sized = false;
  // Creating and closing the file can each queue an Upsert, and the first may have seen the file
  // still empty. Up to three more messages are looked at for the 5 bytes of 12345; the check after
  // the loop also accepts a first one that had them already.
  for (int i = 0; i < 3 && !sized; ++i)
    if (auto m = wait_for<UpsertMsg>(w.rx, "a.jpg", 2s); m && m->size_bytes == 5) sized = true;
  EXPECT_TRUE(sized || up->size_bytes == 5);

  fs::remove(w.root / "a.jpg");
  EXPECT_TRUE(wait_for<RemoveMsg>(w.rx, "a.jpg"));

  touch(w.outside / "in.png");
  fs::rename(w.outside / "in.png", w.root / "in.png");
  EXPECT_TRUE(wait_for<UpsertMsg>(w.rx, "in.png"));
  fs::rename(w.root / "in.png", w.outside / "gone.png");  // moved away: leaves like a deleted one
  EXPECT_TRUE(wait_for<RemoveMsg>(w.rx, "in.png"));

  touch(w.root / "notes.txt");  // not a photo: nothing
  touch(w.root / "z.gif");
  auto z = wait_for<UpsertMsg>(w.rx, "z.gif");
  EXPECT_TRUE(z);
}

TEST(Watcher, NewFoldersLinksAndUndecodableNames) {
  Watching w;
  // A folder that already holds files is moved in: its files are queued, and it is watched.
  fs::create_directories(w.outside / "trip" / "day1");
  touch(w.outside / "trip" / "one.jpg");
  touch(w.outside / "trip" / "day1" / "two.jpg");
  // The move raises one event, for trip itself. The files inside raise none, so the watcher has to
  // walk the folder to find them and set watches on both levels.
  fs::rename(w.outside / "trip", w.root / "trip");
  EXPECT_TRUE(wait_for<UpsertMsg>(w.rx, "trip/one.jpg"));
  EXPECT_TRUE(wait_for<UpsertMsg>(w.rx, "trip/day1/two.jpg"));
  touch(w.root / "trip" / "day1" / "three.jpg");
  EXPECT_TRUE(wait_for<UpsertMsg>(w.rx, "trip/day1/three.jpg"));
  // A folder made in place, then filled.
  fs::create_directories(w.root / "fresh");
  // The four are root, trip, trip/day1 and fresh. Waiting for the watch first makes f.png arrive
  // as an event of fresh rather than as a find of the walk over a new folder.
  ASSERT_TRUE(eventually([&] { return w.notifier->watch_count() >= 4; }));
  touch(w.root / "fresh" / "f.png");
  EXPECT_TRUE(wait_for<UpsertMsg>(w.rx, "fresh/f.png"));

  // An event naming a link follows it.
  touch(w.outside / "target.jpg", "abc");
  fs::create_symlink(w.outside / "target.jpg", w.root / "link.jpg");
  auto l = wait_for<UpsertMsg>(w.rx, "link.jpg");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size_bytes, 3u);

  // A name that is not UTF-8 is skipped; the next good one still comes.
  touch(w.root / std::string("bad\xff.jpg"));
  touch(w.root / "good.jpg");
  // Messages come in the order of the events, so once good.jpg is here a message for the bad name
  // would have been seen. Leftover messages of the steps above are passed over.
  for (;;) {
    auto m = next(w.rx, 10s);
    ASSERT_TRUE(m);
    if (auto* u = std::get_if<UpsertMsg>(&*m)) {
      ASSERT_EQ(u->relpath.find("bad"), std::string::npos);
      if (u->relpath == "good.jpg") break;
    }
  }
  // A folder moved away stops being watched.
  const std::size_t before = w.notifier->watch_count();
  fs::rename(w.root / "trip", w.outside / "trip-back");
  // trip and trip/day1 each held a watch, so both have to go.
  ASSERT_TRUE(eventually([&] { return w.notifier->watch_count() == before - 2; }));
}

TEST(Watcher, AnOverflowIsReportedOnce) {
  Watching w;
  inotify_event ev{};
  ev.wd = -1;
  ev.mask = IN_Q_OVERFLOW;
  // A made-up event handed straight to dispatch, since filling the kernel's queue for real would
  // be slow and uncertain. The kernel reports an overflow with wd -1, as no single watch is
  // concerned.
  w.notifier->dispatch(ev, "");
  EXPECT_EQ(w.overflows.load(), 1);
}

// ---- the scan

struct ScanFolder {
  TempDir dir{"halm-scan"};
  fs::path root = dir / "root";
  ScanFolder() { fs::create_directories(root); }
  // Sets a file's mtime (ms since the epoch; negative before 1970).
  void set_mtime(const fs::path& p, std::int64_t ms) {
    timespec t[2];
    // Negative times are rounded down to whole seconds, so -1 becomes -((1 + 999) / 1000) = -1 s.
    // Their fraction is dropped, because tv_nsec must not be negative.
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    t[0].tv_nsec = t[1].tv_nsec = ms >= 0 ? (ms % 1000) * 1000000 : 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  static std::int64_t changed_ms(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The same rule as the scan's: the later of mtime and ctime. utimensat can set the mtime but
    // leaves the ctime at the moment of the call.
    return std::max(file_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), file_time_ms(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  }
};

// Takes what is queued at this moment without waiting, so the scan has to be over. The names are
// sorted because a directory lists its entries in no fixed order.
std::vector<std::string> drain(IngestChannel::Receiver& rx) {
  std::vector<std::string> v;
  while (auto m = rx.try_recv())
    if (auto* u = std::get_if<UpsertMsg>(&*m)) v.push_back(u->relpath);
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Scan, QueuesWhatChangedSinceTheLastScan) {
  ScanFolder f;
  touch(f.root / "a.jpg");
  touch(f.root / "b.png");
  touch(f.root / "c.txt");
  fs::create_directories(f.root / "sub");
  touch(f.root / "sub" / "d.gif");
  fs::create_symlink(f.root / "a.jpg", f.root / "link.jpg");  // links are not followed by the scan
  auto [tx, rx] = IngestChannel::make(100);
  WatcherDeps deps;
  // No earlier stamp, so each photo found counts as changed. The 7 is the number of the scan, not
  // a count; the walked=7 in the log is root, sub, the link and the four files.
  auto c = initial_scan(f.root, f.root.string(), tx, std::nullopt, 7, deps);
  EXPECT_TRUE(c.complete);
  EXPECT_EQ(c.photos, 3u);
  EXPECT_EQ(c.queued, 3u);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"a.jpg", "b.png", "sub/d.gif"}));
  EXPECT_NE(log_text().find("initial-scan root_id=" + hostlog::path_id(f.root.string()) + " name=…/root — walked=7 photos=3 queued=3 unchanged=0"),
            std::string::npos);

  // The file's own max(mtime, ctime) decides, to the millisecond.
  const std::int64_t at = ScanFolder::changed_ms(f.root / "b.png");
  // A time equal to the stamp counts as unchanged, and one millisecond later as changed. The other
  // files may or may not be queued, depending on the millisecond they were made in, so just b.png
  // is counted.
  c = initial_scan(f.root, f.root.string(), tx, at, 8, deps);
  auto queued = drain(rx);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "b.png"), 0);
  c = initial_scan(f.root, f.root.string(), tx, at - 1, 9, deps);
  queued = drain(rx);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "b.png"), 1);

  // A copy that kept an old mtime: only its ctime is new.
  touch(f.root / "copy.jpg");
  f.set_mtime(f.root / "copy.jpg", 946684800000);  // 2000
  // The stamp lies one second after the mtime, so a scan that went by mtime alone would leave the
  // copy out. The ctime is from a moment ago.
  c = initial_scan(f.root, f.root.string(), tx, 946684800000 + 1000, 10, deps);
  queued = drain(rx);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "copy.jpg"), 1);

  // Before 1970: mtime 0, and unchanged once the stamp is past its ctime.
  touch(f.root / "old.jpg");
  f.set_mtime(f.root / "old.jpg", -86400000);
  c = initial_scan(f.root, f.root.string(), tx, std::nullopt, 11, deps);
  bool saw_zero = false;
  for (auto m = rx.try_recv(); m; m = rx.try_recv())
    if (auto* u = std::get_if<UpsertMsg>(&*m); u && u->relpath == "old.jpg") saw_zero = u->mtime_ms == 0;
  EXPECT_TRUE(saw_zero);
  // An hour ahead of the clock, the stamp is past the ctime of all files made here.
  c = initial_scan(f.root, f.root.string(), tx, clock::now_ms() + 3600000, 12, deps);
  EXPECT_EQ(c.queued, 0u);
  EXPECT_EQ(c.unchanged, c.photos);
}

TEST(Scan, PausesEvery256EntriesAndWaitsWhenTheChannelIsFull) {
  ScanFolder f;
  // Text files, so the small channel stays empty and the scan does not wait for room. Pauses fall
  // after entries 256 and 512; 600 ends before 768, which leaves two.
  for (int i = 0; i < 599; ++i) touch(f.root / ("f" + std::to_string(i) + ".txt"));  // 600 entries with the root
  auto [tx, rx] = IngestChannel::make(10);
  std::vector<std::chrono::milliseconds> pauses;
  WatcherDeps deps;
  deps.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  auto c = initial_scan(f.root, "W", tx, std::nullopt, 1, deps);
  EXPECT_EQ(c.walked, 600u);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{40ms, 40ms}));

  ScanFolder g;
  for (int i = 0; i < 6; ++i) touch(g.root / ("p" + std::to_string(i) + ".jpg"));
  // Room for two of the six photos: the scan has to block on the third until the receiver takes
  // one.
  auto [tx2, rx2] = IngestChannel::make(2);
  std::atomic<bool> done{false};
  std::thread scanner([&, tx2 = tx2]() mutable {
    initial_scan(g.root, "W", tx2, std::nullopt, 2, {});
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return rx2.queued() == 2; }));
  // Time enough for a scan that dropped messages or ignored the limit to finish.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());  // the scan waits for room
  std::vector<std::string> got;
  while (got.size() < 6) {
    auto m = next(rx2);
    ASSERT_TRUE(m);
    got.push_back(std::get<UpsertMsg>(*m).relpath);
  }
  scanner.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(rx2.high_water(), 2u);

  // The ingest side gone: the scan ends at once, without its summary line.
  auto [tx3, rx3] = IngestChannel::make(2);
  { auto drop = std::move(rx3); }
  const auto lines_before = log_text().size();
  c = initial_scan(g.root, "gone-side", tx3, std::nullopt, 3, {});
  EXPECT_TRUE(c.disconnected);
  EXPECT_FALSE(c.complete);
  EXPECT_EQ(log_text().substr(lines_before).find("gone-side"), std::string::npos);
  EXPECT_EQ(log_text().substr(lines_before).find("walked="), std::string::npos);
}

// ---- the whole watcher over the process-wide stores (its state is process-wide too)

struct GlobalStores {
  TempDir dir{"halm-global-stores"};
  GlobalStores() {
    auto vec = storage::register_vec_extension();
    EXPECT_TRUE(vec);
    auto reg = storage::open_all_stores(dir.path());
    EXPECT_TRUE(reg);
    if (reg) {
      EXPECT_TRUE(storage::pool_install(std::move(*reg)));
    }
  }
  std::string cli(storage::Domain d, const std::string& sql) const {
    return halm::testing::sqlite_vec_cli(storage::domain_db_path(d, dir.path()), sql);
  }
};
GlobalStores& global() {
  // Built on first use and never deleted. The stores are shared by the tests of this process, so
  // rows of earlier tests stay behind, and the queries pick out their own folder or id.
  static auto* g = new GlobalStores();  // outlives the threads that use it
  return *g;
}

// One test's folder and watcher over the shared stores. The destructor stops the watcher before
// the members go, so dir is not removed under a running one.
struct Running {
  GlobalStores& g = global();
  TempDir dir{"halm-watched"};
  fs::path a = dir / "a";
  Running() { fs::create_directories(a); }
  ~Running() { stop_dir_watcher(); }
  std::int64_t count(const fs::path& folder) {
    return std::stoll(g.cli(storage::Domain::Photos, "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL AND watched_dir = '" +
                                                         folder.string() + "'"));
  }
  std::string index(const std::string& sql) { return g.cli(storage::Domain::Index, sql); }
  // start_dir_watcher sets up the watches and hands back the channel's receiver, which the ingest
  // thread then drains into the store.
  void start() {
    auto rx = start_dir_watcher();
    ASSERT_TRUE(rx) << rx.error().message();
    spawn_ingest_thread(std::move(*rx));
  }
};

TEST(WatcherStart, ScansStampsWithTheWalkStartAndIngests) {
  Running r;
  touch(r.a / "1.jpg");
  touch(r.a / "2.png");
  fs::create_directories(r.a / "s");
  touch(r.a / "s" / "3.gif");
  const std::int64_t id = ok(watched_dirs::add("photos", r.a.string(), std::nullopt, 1));
  ok(watched_dirs::add("photos", (r.dir / "missing").string(), std::nullopt, 2));
  const std::int64_t before = clock::now_ms();
  r.start();
  ASSERT_TRUE(eventually([&] { return r.count(r.a) == 3; }));
  ASSERT_TRUE(eventually([&] { return r.index("SELECT last_scanned IS NOT NULL FROM watched_dirs WHERE id=" + std::to_string(id)) == "1"; }));
  const std::int64_t stamp = std::stoll(r.index("SELECT last_scanned FROM watched_dirs WHERE id=" + std::to_string(id)));
  const std::int64_t first_added = std::stoll(r.g.cli(storage::Domain::Photos,
      "SELECT MIN(added_at) FROM photos WHERE watched_dir = '" + r.a.string() + "'"));
  // A stamp taken at the end of the walk would hide a file that changed behind the walk's back:
  // its time could lie before the stamp and the next scan would skip it.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, first_added);  // the walk's start, before any of its rows was stored
  // The missing folder: no scan, no stamp, no summary line.
  EXPECT_EQ(r.index("SELECT last_scanned IS NULL FROM watched_dirs WHERE abspath = '" + (r.dir / "missing").string() + "'"), "1");
  EXPECT_EQ(log_text().find("name=…/missing"), std::string::npos);

  // Live events reach the store: changed (thumbnail reset), deleted and new files.
  const std::int64_t one = ok(find_by_path(r.a.string(), "1.jpg"))->id;
  ok(set_thumbnail(1, 1, {1, 2, 3, 4, 5, 6, 7, 8}, "/t/1.webp", one));
  touch(r.a / "1.jpg", "a longer body");
  ASSERT_TRUE(eventually([&] {
    return r.g.cli(storage::Domain::Photos, "SELECT size_bytes FROM photos WHERE id=" + std::to_string(one)) == "13";
  }));
  EXPECT_EQ(r.g.cli(storage::Domain::Photos, "SELECT thumb_path IS NULL FROM photos WHERE id=" + std::to_string(one)), "1");
  fs::remove(r.a / "2.png");
  ASSERT_TRUE(eventually([&] { return r.count(r.a) == 2; }));
  // A file in the subfolder: the start has to watch below the root, too.
  touch(r.a / "s" / "4.webp");
  ASSERT_TRUE(eventually([&] { return r.count(r.a) == 3; }));
}

TEST(WatcherStart, AFailedUpsertLeavesTheFolderUnstamped) {
  Running r;
  touch(r.a / "ok.jpg");
  touch(r.a / "refuse-me.jpg");
  fs::path b = r.dir / "b";
  fs::create_directories(b);
  touch(b / "fine.jpg");
  const std::int64_t ida = ok(watched_dirs::add("photos", r.a.string(), std::nullopt, 1));
  const std::int64_t idb = ok(watched_dirs::add("photos", b.string(), std::nullopt, 2));  // scanned after a
  // The trigger makes the insert of this one name fail inside SQLite and lets the others pass. It
  // stays in the shared store, where no other test here uses that name.
  r.g.cli(storage::Domain::Photos, "CREATE TRIGGER IF NOT EXISTS refuse BEFORE INSERT ON photos WHEN NEW.relpath = 'refuse-me.jpg' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  r.start();
  // b is scanned after a and the messages are ingested in order, so once b has its stamp the
  // decision on a has been made and its missing stamp is not just a late one.
  ASSERT_TRUE(eventually([&] { return r.index("SELECT last_scanned IS NOT NULL FROM watched_dirs WHERE id=" + std::to_string(idb)) == "1"; }));
  EXPECT_NE(log_text().find("[halm:photo-ingest] add_photo failed: sqlite: step: refused"), std::string::npos);
  EXPECT_EQ(r.count(r.a), 1);
  // With a stamp, the next scan could pass refuse-me.jpg over as unchanged; without one it is
  // queued again.
  EXPECT_EQ(r.index("SELECT last_scanned IS NULL FROM watched_dirs WHERE id=" + std::to_string(ida)), "1");
}

TEST(WatcherStart, FoldersAddedWhileRunningAndTheDomainsLetterCase) {
  Running r;
  r.start();
  fs::path upper = r.dir / "Upper", lower = r.dir / "lower";
  fs::create_directories(upper);
  fs::create_directories(lower);
  touch(upper / "u.jpg");
  touch(lower / "l.jpg");
  // The domain is stored as written, and Photos is not photos to the watcher: the row is made but
  // the folder is neither scanned nor watched.
  auto up = watched_dirs_add("Photos", upper.string(), std::string("Caps"));
  ASSERT_TRUE(up) << up.error().message();
  auto low = watched_dirs_add("photos", lower.string(), std::nullopt);
  ASSERT_TRUE(low);
  EXPECT_EQ(r.index("SELECT domain, label FROM watched_dirs WHERE id=" + std::to_string(*up)), "Photos|Caps");
  ASSERT_TRUE(eventually([&] { return r.count(lower) == 1; }));
  touch(upper / "u2.jpg");
  touch(lower / "later.png");  // one notifier: when this arrives, an event of upper would have too
  ASSERT_TRUE(eventually([&] { return r.count(lower) == 2; }));
  EXPECT_EQ(r.count(upper), 0);
  EXPECT_TRUE(watch_dir_now((r.dir / "nowhere").string()));  // not there: nothing, no error
  // The runtime scan stamps nothing.
  EXPECT_EQ(r.index("SELECT last_scanned IS NULL FROM watched_dirs WHERE id=" + std::to_string(*low)), "1");
}

TEST(WatcherStart, LostEventsRescanEveryRoot) {
  Running r;
  touch(r.a / "x.jpg");
  ok(watched_dirs::add("photos", r.a.string(), std::nullopt, 1));
  r.start();
  ASSERT_TRUE(eventually([&] { return r.count(r.a) == 1; }));
  // The store loses the row behind the watcher's back, as a lost event would leave it.
  r.g.cli(storage::Domain::Photos, "DELETE FROM photos WHERE watched_dir = '" + r.a.string() + "'");
  ASSERT_EQ(r.count(r.a), 0);
  // x.jpg has not changed since the first scan, so a rescan that went by the folder's stamp could
  // leave it out. The row has to come back all the same.
  rescan_watched_roots();
  ASSERT_TRUE(eventually([&] { return r.count(r.a) == 1; }));
  EXPECT_NE(log_text().find("change events were lost (queue overflow) — rescanning"), std::string::npos);
}

// The tests of folders that cannot be read run as an unprivileged child (see
// drop_root); a failed check prints its text there and fails the exit code.
struct ChildChecks {
  bool ok = true;
  // Reports and carries on, so one run shows all failed checks; ok stays false once one has
  // failed.
  void operator()(bool c, const std::string& what) {
    if (!c) std::cerr << "failed: " << what << "\n";
    ok = ok && c;
  }
};

// The host log of a child that is no longer root (the profile's is not writable then).
struct ChildLog {
  TempDir dir{"halm-child-log"};
  ChildLog() { hostlog::set_log_path_override(dir / "halm.log"); }
  std::string text() const { return halm::testing::read_bytes(dir / "halm.log"); }
};

// Root ignores permission bits, so the locks below work just after the drop. The exit code tells
// where it ended: 3 when root could not be given up, 4 without a notifier, 1 for a failed check
// and 0 for none.
int unwatchable_folders_child() {
  if (!halm::test::drop_root_keeping_stores()) return 3;
  ChildChecks check;
  ChildLog log;
  TempDir t{"halm-unwatchable"};
  const fs::path root = t / "root", locked_root = t / "locked-root";
  fs::create_directories(root / "open");
  fs::create_directories(root / "locked" / "inner");
  fs::create_directories(root / "also-locked");
  fs::create_directories(locked_root);
  ::chmod((root / "locked").c_str(), 0);
  ::chmod((root / "also-locked").c_str(), 0);
  ::chmod(locked_root.c_str(), 0);

  auto n = Notifier::create([] {});
  if (!n) return 4;
  auto [tx, rx] = IngestChannel::make(100);
  auto shared = std::make_shared<IngestChannel::Sender>(tx);
  const std::string w = root.string();
  auto rep = (*n)->watch_tree(root, [shared, w, root](const FsEvent& e) { handle_fs_event(*shared, e, w, root); });
  check(rep.has_value(), "a root with unwatchable subfolders is watched");
  if (rep) {
    // The two skipped are locked and also-locked. inner is not counted, since the walk cannot get
    // into locked to see it.
    check(rep->folders == 2 && rep->skipped == 2, "root and open watched, two skipped: " + std::to_string(rep->folders) +
                                                      "/" + std::to_string(rep->skipped));
    check(rep->first_skip_error == "Permission denied (os error 13)", "the reason: " + rep->first_skip_error);
  }
  touch(root / "open" / "a.jpg");
  check(wait_for<UpsertMsg>(rx, "open/a.jpg").has_value(), "the watched subfolder still reports");
  auto bad = (*n)->watch_tree(locked_root, [](const FsEvent&) {});
  check(!bad && bad.error() == "Permission denied (os error 13)",
        "an unwatchable root fails: " + (bad ? std::string("watched") : bad.error()));

  // The start: one line per root for its skipped subfolders; an unwatchable root fails the start.
  GlobalStores& g = global();
  (void)g;
  auto a = watched_dirs::add("photos", root.string(), std::nullopt, 1);
  check(a.has_value(), "folder added");
  {
    auto started = start_dir_watcher();
    check(started.has_value(), "the start survives unwatchable subfolders");
    stop_dir_watcher();
  }
  check(log.text().find("name=…/root — 2 subfolder(s) could not be watched and are not followed "
                        "(Permission denied (os error 13))") != std::string::npos,
        "one line for the root: " + log.text());
  check(watched_dirs::add("photos", locked_root.string(), std::nullopt, 2).has_value(), "locked root added");
  auto failed = start_dir_watcher();
  check(!failed && failed.error().message() == "migration 0 failed: notify: Permission denied (os error 13)",
        "an unwatchable root fails the start: " + (failed ? std::string("started") : failed.error().message()));
  // The permissions are given back afterwards so that the temporary directory can be removed.
  stop_dir_watcher();
  ::chmod((root / "locked").c_str(), 0700);
  ::chmod((root / "also-locked").c_str(), 0700);
  ::chmod(locked_root.c_str(), 0700);
  return check.ok ? 0 : 1;
}

TEST(Watcher, UnwatchableSubfoldersAreSkippedAndAnUnwatchableRootFails) {
  // The threadsafe style starts the test binary anew for the child, so it has no threads or open
  // stores of earlier tests, and giving up root does not touch the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(unwatchable_folders_child()), ::testing::ExitedWithCode(0), "");
}


int unreadable_scan_child() {
  if (!halm::test::drop_root_keeping_stores()) return 3;
  ChildChecks check;
  ChildLog log;
  ScanFolder f;
  touch(f.root / "a.jpg");
  touch(f.root / "locked" / "b.jpg");
  ::chmod((f.root / "locked").c_str(), 0);
  auto [tx, rx] = IngestChannel::make(100);
  auto c = initial_scan(f.root, f.root.string(), tx, std::nullopt, 1, {});
  check(!c.complete && c.unreadable == 1 && c.queued == 1, "a locked subfolder: incomplete, a.jpg queued");
  check(drain(rx) == std::vector<std::string>{"a.jpg"}, "only a.jpg");
  check(log.text().find("name=…/root — 1 folder(s) or file(s) could not be read (first: …/locked: Permission denied "
                        "(os error 13)); the folder is not stamped") != std::string::npos,
        "one line: " + log.text());
  ::chmod((f.root / "locked").c_str(), 0700);
  // A new scan without a stamp finds both files, now that locked can be listed: a.jpg and b.jpg
  // make the 2.
  c = initial_scan(f.root, f.root.string(), tx, std::nullopt, 2, {});
  check(c.complete && c.unreadable == 0 && c.queued == 2, "readable again: complete");
  drain(rx);

  // A folder that lists but whose files cannot be looked at: their times are unknown.
  touch(f.root / "listed" / "c.jpg");
  ::chmod((f.root / "listed").c_str(), 0444);
  // Mode 0444 lets the folder be listed but not entered, so c.jpg shows up by name while stat on
  // it fails. Whether it changed since the stamp cannot be told, which makes the scan incomplete.
  c = initial_scan(f.root, f.root.string(), tx, std::int64_t{1}, 3, {});
  check(!c.complete && c.unreadable == 1, "a file without metadata: incomplete");
  ::chmod((f.root / "listed").c_str(), 0700);

  // The whole watcher: neither a folder with a locked subfolder nor one whose
  // file the ingest cannot look at is stamped; a readable one scanned after them is.
  GlobalStores& g = global();
  // The plain CLI: as "nobody" the sqlite-vec library in the build folder may not be readable.
  auto stamped = [&](std::int64_t id) {
    return halm::testing::sqlite_cli(storage::domain_db_path(storage::Domain::Index, g.dir.path()),
                                     "SELECT last_scanned IS NOT NULL FROM watched_dirs WHERE id=" + std::to_string(id));
  };
  TempDir t{"halm-unreadable"};
  const fs::path a = t / "a", b = t / "b", d = t / "d";
  touch(a / "1.jpg");
  touch(a / "locked" / "2.jpg");
  touch(b / "listed" / "3.jpg");
  touch(d / "4.jpg");
  ::chmod((a / "locked").c_str(), 0);
  ::chmod((b / "listed").c_str(), 0444);
  // The folders differ in where they fail: a has a subfolder that cannot be listed, b a file that
  // can be named but not looked at, and d nothing. d is added last so that it is scanned last.
  const auto ida = watched_dirs::add("photos", a.string(), std::nullopt, 1);
  const auto idb = watched_dirs::add("photos", b.string(), std::nullopt, 2);
  const auto idd = watched_dirs::add("photos", d.string(), std::nullopt, 3);
  check(ida && idb && idd, "folders added");
  auto rx2 = start_dir_watcher();
  check(rx2.has_value(), "started");
  if (!rx2 || !ida || !idb || !idd) return 1;
  spawn_ingest_thread(std::move(*rx2));
  // Its stamp comes last, so the two checks after it do not mistake a stamp still on its way for a
  // missing one.
  check(eventually([&] { return stamped(*idd) == "1"; }), "the readable folder is stamped");
  check(stamped(*ida) == "0", "the folder with a locked subfolder is not stamped");
  check(stamped(*idb) == "0", "the folder with a file that could not be looked at is not stamped");
  check(log.text().find("[halm:photo-ingest] …/3.jpg: Permission denied (os error 13)") != std::string::npos,
        "the ingest's line: " + log.text());
  stop_dir_watcher();
  ::chmod((a / "locked").c_str(), 0700);
  ::chmod((b / "listed").c_str(), 0700);
  return check.ok ? 0 : 1;
}

TEST(Scan, AnUnreadableSubfolderLeavesTheScanIncomplete) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(unreadable_scan_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halm::photos
