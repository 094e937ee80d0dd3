// The blob garbage collector on temp trees, the reclaim, and the orphan sweep.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "packs_test_util.h"
#include "storage/init.h"

namespace halm::packs_test {
namespace {

// Exercises the cleanup of packs storage: collecting unreferenced media blobs, sweeping rows whose
// workspace is gone, and giving free pages back. The collector tests go through Tree, which writes
// blobs, graves and holder files of chosen ages and runs one cycle against the fixed clock below,
// so no result hangs on the real time. An unreferenced blob first moves to a grave and is deleted
// only in a later cycle, once the grave has expired. The reclaim test depends on its order: write
// rows, delete the workspace, sweep the orphans, then vacuum. The closing tests pin the JSON
// answers and the refusal messages.
constexpr std::uint64_t kNow = 1'700'000'000'000;  // the cycle's clock
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;

// Gives 64 lower-case hex digits that end in n: hash_of(10) is 56 fill letters and then 0000000a.
// The zero padding makes hash order follow n, which the cap test relies on.
std::string hash_of(int n, char fill = 'a') {
  std::string h = fmt::format("{:08x}", n);
  return std::string(64 - h.size(), fill) + h;
}

// One collector setup: a store holding workspace w, and a data root in a temp folder. Tests fill
// it through the helpers, call cycle() and then look at the report and at what is left on disk.
struct Tree {
  Store store;
  TempDir tmp;
  // Each path is built from the member before it, so the declaration order of tmp, root, blobs and
  // graves has to stay.
  fs::path root = tmp.path() / "root";
  fs::path blobs = root / "blobs" / "pack-media";
  fs::path graves = blobs / ".gc";

  Tree() {
    fs::create_directories(blobs);
    make_ws(store, "w");
  }

  static void set_mtime_ms(const fs::path& p, std::int64_t ms) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1'000'000;
    // Every negative time becomes one full day before 1970. Plain division would turn -1 into 0
    // seconds and -1,000,000 nanoseconds, which utimensat rejects.
    if (ms < 0) {
      ts[0].tv_sec = ts[1].tv_sec = -86400;
      ts[0].tv_nsec = ts[1].tv_nsec = 0;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // The default age of two hours is past the one-hour limit, so a blob made without a time is
  // marked unless something refers to it.
  fs::path blob(const std::string& hash, std::int64_t mtime_ms = kNow - 2 * kHour, std::string bytes = "bytes") {
    fs::path p = blobs / ("media-" + hash + ".bin");
    std::ofstream(p) << bytes;
    // The time is set after the temporary stream has closed, since a later write would replace it.
    set_mtime_ms(p, mtime_ms);
    return p;
  }
  fs::path grave(const std::string& hash, std::uint64_t stamp, std::string bytes = "grave") {
    fs::create_directories(graves);
    // The stamp in the name decides a grave's age, so the file's own modification time is left
    // alone.
    fs::path p = graves / fmt::format("{}-media-{}.bin", stamp, hash);
    std::ofstream(p) << bytes;
    return p;
  }
  void holder(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  void page(const std::string& pack, const std::string& content) { make_pack(store, "w", pack, content); }
  BlobCycleReport cycle(const GcSettings& s = {}) { return store.read([&](sql::Db& db) {
    return gc_blob_cycle(db, root, blobs, s, kNow);
  }); }
  bool live(const std::string& h) { return fs::exists(blobs / ("media-" + h + ".bin")); }
  std::size_t grave_count() {
    std::error_code ec;
    std::size_t n = 0;
    // With the error_code form a grave folder that was never created counts as zero instead of
    // throwing.
    for (auto it = fs::directory_iterator(graves, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

TEST(PackGc, EmptyTreesReadNothingElse) {
  Tree t;
  fs::remove_all(t.root);  // even a missing data root is not looked at
  fs::create_directories(t.blobs);
  auto r = t.cycle();
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.live + r.graves + r.holders, 0u);
}

TEST(PackGc, ForeignEntriesAreCountedAndNeverMoved) {
  Tree t;
  std::ofstream(t.blobs / ("media-" + std::string(64, 'A') + ".bin")) << "x";
  std::ofstream(t.blobs / "media-short.bin") << "x";
  // This folder and the link below carry valid blob names, so only their file type makes them
  // foreign.
  fs::create_directories(t.blobs / ("media-" + hash_of(1) + ".bin"));
  fs::create_symlink("/etc/hostname", t.blobs / ("media-" + hash_of(2) + ".bin"));
  t.grave(hash_of(3), kNow);  // one real grave so the cycle runs
  std::ofstream(t.graves / "not-a-grave") << "x";
  auto r = t.cycle();
  // Four entries in the blob folder and one among the graves. The .gc folder itself is not
  // counted.
  EXPECT_EQ(r.foreign, 5u);
  EXPECT_EQ(r.live, 0u);
  EXPECT_EQ(r.marked, 0u);
  // is_symlink looks at the link itself, while exists would follow it to its target.
  EXPECT_TRUE(fs::is_symlink(t.blobs / ("media-" + hash_of(2) + ".bin")));
}

TEST(PackGc, AgesReferencesAndHolders) {
  Tree t;
  struct B {
    int n;
    std::int64_t mtime;
    bool stays;
    const char* why;
  };
  const std::int64_t now = static_cast<std::int64_t>(kNow);
  // Cases 1 to 4 test age alone, with case 2 exactly on the limit of 3,600,000 ms. The others are
  // all two hours old, so only a reference that the cycle finds can keep them.
  std::vector<B> blobs = {
      {1, now - 30 * 60'000, true, "younger than an hour"},
      {2, now - 3'600'000, false, "exactly an hour old"},
      {3, -1, true, "written before 1970"},
      {4, now + 60'000, true, "written in the future"},
      {5, now - 2 * 3'600'000, true, "in a tombstoned page"},
      {6, now - 2 * 3'600'000, true, "in a parked orphan file"},
      {7, now - 2 * 3'600'000, true, "in an intent journal"},
      {8, now - 2 * 3'600'000, true, "in a trash file"},
      {9, now - 2 * 3'600'000, true, "in a book file"},
      {10, now - 2 * 3'600'000, false, "only in upper case"},
      {11, now - 2 * 3'600'000, true, "inside a 70-digit run"},
      {12, now - 2 * 3'600'000, true, "in a workspace record"},
      {13, now - 2 * 3'600'000, false, "in a pre-p2 sub-folder (not scanned)"},
  };
  for (auto& b : blobs) t.blob(hash_of(b.n), b.mtime);
  // The page is written at revision 1 and then tombstoned, so the hash has to be found in a row
  // that no longer counts as live.
  t.page("dead", "{\"img\":\"" + hash_of(5) + "\"}");
  ASSERT_EQ(commit(t.store, req("w", "dead", ModeKind::Tombstone, 1, std::nullopt)).kind,
            CommitSeen::Kind::Applied);
  t.holder("gc-orphans/gc-orphans-1.json", "[" + hash_of(6) + "]");
  t.holder("intent-journal/w.jsonl", hash_of(7));
  t.holder("halm-trash-12345.json", hash_of(8));
  t.holder("halm-book-1.json", hash_of(9));
  // Hash 2 stands here on purpose: if this file were scanned, blob 2 would stay and the test would
  // fail.
  t.holder("halm-trash-1.txt", hash_of(2));  // not a .json: not a holder
  std::string upper = hash_of(10);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  t.page("up", upper);
  // Three hex letters on each side make a run of 70 digits, so the hash is found only if every
  // 64-digit window is tried, not just whole runs.
  t.page("run", "abc" + hash_of(11) + "def");
  {
    PackEnvelopeRequest r;
    r.ws_id = "w";
    r.record = PackEnvelopeRecord{ws_row("w", "[\"media-" + hash_of(12) + ".bin\"]"), 1};
    ASSERT_EQ(envelope_in_tx(t.store.h, r)->kind, PackEnvelopeOutcome::Kind::Applied);
  }
  t.holder("pre-p2/deeper/x.json", hash_of(13));

  auto r = t.cycle();
  EXPECT_FALSE(r.aborted) << *r.aborted;
  EXPECT_EQ(r.live, blobs.size());
  // One file each from gc-orphans, intent-journal, trash and book. The .txt file and the one in
  // the deeper folder stay out.
  EXPECT_EQ(r.holders, 4u);
  // Cases 5 to 9, 11 and 12. The three marked blobs are 2, 10 and 13; cases 1, 3 and 4 stay
  // through their age without being referenced.
  EXPECT_EQ(r.referenced, 7u);
  EXPECT_EQ(r.marked, 3u);
  for (auto& b : blobs) {
    SCOPED_TRACE(b.why);
    EXPECT_EQ(t.live(hash_of(b.n)), b.stays);
  }
  // The grave is stamped with the cycle's clock, not the blob's own time, so the wait before
  // deletion starts at marking.
  EXPECT_TRUE(fs::exists(t.graves / fmt::format("{}-media-{}.bin", kNow, hash_of(2))));
}

TEST(PackGc, GravesResurrectExpireAndWait) {
  Tree t;
  t.page("p", hash_of(1) + " " + hash_of(2) + " " + hash_of(3));
  t.grave(hash_of(1), kNow - 60'000);                // referenced, minutes old: back
  t.blob(hash_of(2));                                 // referenced with a live blob:
  t.grave(hash_of(2), kNow - 60'000);                 //   the grave goes
  t.grave(hash_of(3), kNow - 5 * kDay, "older");      // two graves of one hash:
  t.grave(hash_of(3), kNow - 4 * kDay, "newer");      //   the older comes back, the newer goes
  t.grave(hash_of(4), kNow - kDay, "12345");          // expired, unreferenced: deleted
  t.grave(hash_of(5), kNow - kDay + 1);               // a millisecond too young
  // Stamps are unsigned, so subtracting this one from the clock would wrap to a huge age and
  // delete the grave at once.
  t.grave(hash_of(6), kNow + kDay);                   // stamped ahead of the clock
  auto r = t.cycle();
  EXPECT_FALSE(r.aborted);
  // One grave for hash 1, one for hash 2 and both for hash 3: a grave dropped because its blob is
  // live counts as well.
  EXPECT_EQ(r.resurrected, 4u);
  EXPECT_EQ(r.unlinked, 1u);
  EXPECT_EQ(r.bytes_freed, 5u);
  EXPECT_TRUE(t.live(hash_of(1)));
  EXPECT_EQ(read_file(t.blobs / ("media-" + hash_of(3) + ".bin")), "older");
  EXPECT_EQ(t.grave_count(), 2u);  // hashes 5 and 6
  EXPECT_FALSE(r.partial);
}

TEST(PackGc, CapsLeaveTheRestForTheNextCycle) {
  Tree t;
  for (int i = 0; i < 600; ++i) t.blob(hash_of(i));
  auto first = t.cycle();
  EXPECT_EQ(first.marked, 512u);
  EXPECT_TRUE(first.partial);
  for (int i = 0; i < 512; ++i) ASSERT_FALSE(t.live(hash_of(i))) << "ascending hash order";
  auto second = t.cycle();
  // The first cycle stopped at 512 of the 600 blobs, which leaves 88.
  EXPECT_EQ(second.marked, 88u);
  EXPECT_FALSE(second.partial);

  Tree g;
  for (int i = 0; i < 512; ++i) g.grave(hash_of(i), kNow - 2 * kDay);
  g.grave(hash_of(999), kNow);  // young, would be skipped anyway
  auto r = g.cycle();
  EXPECT_EQ(r.unlinked, 512u);
  // Everything due is gone, yet the report says partial, because the cap was reached with a grave
  // still left over.
  EXPECT_TRUE(r.partial);
}

TEST(PackGc, UnreadableHolderAbortsBeforeAnyChange) {
  Tree t;
  t.blob(hash_of(1));
  // Both the blob and this grave are due, so a cycle that went on after the failure would show up
  // in the counts and on disk.
  t.grave(hash_of(2), kNow - 2 * kDay);
  // A folder under a holder's name cannot be read as a file even by root, which a test based on
  // permissions could not promise.
  fs::create_directories(t.root / "halm-trash-0000000.json");  // a holder that cannot be read
  auto r = t.cycle();
  ASSERT_TRUE(r.aborted);
  EXPECT_TRUE(r.aborted->starts_with("holder halm-trash-0000000.json: ")) << *r.aborted;
  EXPECT_EQ(r.holders, 1u);
  EXPECT_EQ(r.marked + r.unlinked + r.resurrected, 0u);
  EXPECT_TRUE(t.live(hash_of(1)));
  EXPECT_EQ(t.grave_count(), 1u);

  fs::remove_all(t.root / "halm-trash-0000000.json");
  fs::remove_all(t.root / "gc-orphans");
  { std::ofstream(t.root / "gc-orphans") << "not a folder"; }
  // A listing that fails must abort too. Taken as an empty folder, it would hide references and
  // let blobs be marked that are still in use.
  auto l = t.cycle();
  ASSERT_TRUE(l.aborted);
  EXPECT_TRUE(l.aborted->starts_with("gc-orphans/ listing: ")) << *l.aborted;
  EXPECT_TRUE(t.live(hash_of(1)));
}

TEST(PackGc, GraveNamesAndScanRules) {
  EXPECT_EQ(parse_grave_name("+12-media-" + hash_of(1) + ".bin")->first, 12u);
  // The largest 64-bit stamp parses, and one more is refused instead of wrapping to 0.
  EXPECT_EQ(parse_grave_name("18446744073709551615-media-" + hash_of(1) + ".bin")->first, UINT64_MAX);
  EXPECT_FALSE(parse_grave_name("18446744073709551616-media-" + hash_of(1) + ".bin"));
  EXPECT_FALSE(parse_grave_name("+-media-" + hash_of(1) + ".bin"));
  EXPECT_FALSE(parse_grave_name("-1-media-" + hash_of(1) + ".bin"));
  std::set<std::string> cands{hash_of(1)}, refs;
  scan_blob_references("x" + hash_of(1).substr(1), cands, refs);  // 63 digits
  EXPECT_TRUE(refs.empty());
  // A run of 66 digits with the hash starting at the second one.
  scan_blob_references("0" + hash_of(1) + "f", cands, refs);
  EXPECT_EQ(refs.size(), 1u);
}

TEST(PackGc, ReclaimVacuumsFreePages) {
  TempDir dir;
  (void)profile_root();
  ASSERT_TRUE(register_vec_extension());
  StorePool pool;
  auto reg = open_all_stores(dir.path());
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_FALSE(pool.install(std::move(*reg)));
  ASSERT_TRUE(pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    PackEnvelopeRequest r;
    r.ws_id = "w";
    r.record = PackEnvelopeRecord{ws_row("w"), std::nullopt};
    for (int i = 0; i < 40; ++i) {
      PackEnvelopeItem it;
      it.pack_id = "p" + std::to_string(i);
      it.content = std::string(20000, 'x');
      r.items.push_back(it);
    }
    HALM_TRY(envelope_in_tx(h, r));
    // With no orphans the sweep has to succeed even though the data root does not exist.
    sweep_orphan_rows(h, "/nonexistent", 0).value();  // nothing orphaned yet
    // Deleting the workspace leaves its 40 pack rows behind, which is what makes them orphans for
    // the sweep below.
    PackDeleteWorkspaceRequest d{"w", 1, 0, 0};
    HALM_TRY(delete_workspace_in_tx(h, d));
    return {};
  }));
  TempDir root;
  auto swept = pool.with_packs_handle([&](PacksHandle& h) { return sweep_orphan_rows(h, root.path(), 7); });
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(swept->orphan_rows, 40u);
  auto rec = packs_reclaim(pool, GcSettings{});
  ASSERT_TRUE(rec) << rec.error().message();
  // In SQLite, 2 is incremental mode: freed pages stay on the freelist until a vacuum step asks
  // for them.
  EXPECT_EQ(rec->auto_vacuum, 2);
  EXPECT_GT(rec->freelist_before, 0);
  EXPECT_GE(rec->passes, 1u);
  EXPECT_GT(rec->pages_vacuumed, 0);
  EXPECT_LT(rec->freelist_after, rec->freelist_before);
}

// ---- orphan sweep

TEST(PackSweep, ParksRaisesFloorsAndDeletes) {
  Store s;
  TempDir root;
  make_ws(s, "a");
  make_ws(s, "b");
  make_ws(s, "keep");
  make_pack(s, "a", "p1", "\xc3\xa9\xc3\xa9");  // two characters, four bytes
  {
    auto r = req("a", "p2", ModeKind::CreateAbsent, 0, "x");
    // The effect puts one row in the ledger, which the purge message and the empty pack_effects
    // table account for below.
    r.effect = PackCommitEffectWire{"run", "op", 1};
    ASSERT_EQ(commit(s, r).kind, CommitSeen::Kind::Applied);
  }
  make_pack(s, "b", "p3", "yy");
  make_pack(s, "keep", "k", "z");
  ASSERT_EQ(commit(s, req("b", "p3", ModeKind::Tombstone, 1, std::nullopt)).kind, CommitSeen::Kind::Applied);
  ASSERT_EQ(delete_workspace_in_tx(s.h, {"a", 1, 0, 0})->kind, PackEnvelopeOutcome::Kind::Applied);
  ASSERT_EQ(delete_workspace_in_tx(s.h, {"b", 1, 0, 0})->kind, PackEnvelopeOutcome::Kind::Applied);

  LogCapture log;
  // A file of the same millisecond already exists: it is kept, the new one gets a suffix.
  fs::create_directories(root.path() / "gc-orphans");
  { std::ofstream(root.path() / "gc-orphans" / "gc-orphans-42.json") << "earlier"; }
  auto rep = sweep_orphan_rows(s.h, root.path(), 42);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->workspaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rep->orphan_rows, 3u);
  // p1 counts four bytes, not two characters; p2 adds one. The tombstoned p3 still adds the two
  // bytes of its old content.
  EXPECT_EQ(rep->bytes, 4u + 1u + 2u);
  ASSERT_EQ(rep->parked, "gc-orphans-42-1.json");
  EXPECT_EQ(read_file(root.path() / "gc-orphans" / "gc-orphans-42.json"), "earlier");
  const std::string parked = read_file(root.path() / "gc-orphans" / *rep->parked);
  EXPECT_TRUE(parked.starts_with("[\n  {\n    \"ws_id\": \"a\",\n    \"pack_id\": \""));
  EXPECT_TRUE(parked.ends_with("\n  }\n]"));
  auto back = wire::read_text(pack_rows_kind(), parked);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), 3u);
  EXPECT_EQ(log.with("packs orphan ledger purged rows=1 (floors raised first)").size(), 1u);

  EXPECT_EQ(s.i64("SELECT count(*) FROM packs"), 1);
  EXPECT_EQ(s.i64("SELECT count(*) FROM pack_effects"), 0);
  // p3 was created at revision 1 and tombstoned at 2, so its floor is 2 and the re-created pack
  // below starts at 3.
  EXPECT_EQ(s.i64("SELECT floor FROM lineage_floor WHERE ws_id = 'b' AND pack_id = 'p3'"), 2);
  // Re-created, a swept key continues above its last revision.
  make_ws(s, "b");
  EXPECT_EQ(make_pack(s, "b", "p3"), 3);

  auto none = sweep_orphan_rows(s.h, root.path(), 43);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->parked, std::nullopt);
  EXPECT_FALSE(fs::exists(root.path() / "gc-orphans" / "gc-orphans-43.json"));
}

TEST(PackSweep, MovedOrphanSetSweepsNothing) {
  Store s;
  TempDir root;
  make_ws(s, "a");
  make_pack(s, "a", "p");
  ASSERT_EQ(delete_workspace_in_tx(s.h, {"a", 1, 0, 0})->kind, PackEnvelopeOutcome::Kind::Applied);
  LogCapture log;
  // The caller names a and b, but only a is orphaned by now. The sweep compares the whole set
  // inside the transaction and on a mismatch leaves even a's row in place.
  auto rep = sweep_orphan_rows_in_tx(s.h, {"a", "b"}, root.path(), 5);
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->workspaces.empty());
  EXPECT_EQ(rep->orphan_rows, 0u);
  EXPECT_EQ(log.with("(named=a,b now=a) — nothing swept").size(), 1u);
  EXPECT_FALSE(fs::exists(root.path() / "gc-orphans"));
  EXPECT_EQ(s.i64("SELECT count(*) FROM packs"), 1);
}

}  // namespace
}  // namespace halm::packs_test

namespace halm::packs_test {
namespace {

TEST(PackMaintenance, AnswersKeepTheirKeyOrder) {
  GcCycleReport gc;
  // Each counter has its own number, so two swapped fields would show. The abort reason comes
  // first in the struct but last in the JSON.
  gc.blobs = BlobCycleReport{"busy", 1, 2, 3, 4, 5, 6, 7, 8, 9, true};
  gc.reclaim = ReclaimReport{2, 10, 4, 6, 4096, 1024, 3};
  EXPECT_EQ(gc_cycle_json(gc),
            R"({"blobs":{"live":1,"graves":2,"foreign":3,"referenced":4,"holders":5,"resurrected":6,"unlinked":7,)"
            R"("bytes_freed":8,"marked":9,"partial":true,"aborted":"busy"},"reclaim":{"auto_vacuum":2,)"
            R"("freelist_before":10,"freelist_after":4,"pages_vacuumed":6,"file_bytes_before":4096,)"
            R"("file_bytes_after":1024,"passes":3}})");
  EXPECT_EQ(sweep_report_json(SweepReport{{"a", "b\""}, "gc-orphans-1.json", 3, 40}),
            R"({"orphan_rows":3,"workspaces":["a","b\""],"bytes":40,"parked":"gc-orphans-1.json"})");
  EXPECT_EQ(sweep_report_json(SweepReport{}), R"({"orphan_rows":0,"workspaces":[],"bytes":0,"parked":null})");
}

TEST(PackMaintenance, AMissingPlaceIsRefusedBeforeTheStore) {
  StorePool empty;  // never reached: the places are checked first
  const std::string no_root = "migration 0 failed: HOME unavailable — cannot locate the app data root";
  EXPECT_EQ(packs_gc_cycle(empty, std::nullopt, fs::path("/b"), kNow).error(), no_root);
  EXPECT_EQ(packs_gc_cycle(empty, fs::path("/r"), std::nullopt, kNow).error(),
            "HOME unavailable — cannot locate the blob dir");
  EXPECT_EQ(packs_sweep(empty, std::nullopt, kNow).error(), no_root);
  // With both places given, the empty pool answers with its own error, which shows that the
  // refusals above came before the store was touched.
  EXPECT_EQ(packs_gc_cycle(empty, fs::path("/r"), fs::path("/b"), kNow).error(),
            "not initialised — call init_storage() first");
}

}  // namespace
}  // namespace halm::packs_test
