// The photo store against real SQLite files, read back with the sqlite3 CLI.
#include "photos/store.h"

#include "photos/watched_dirs.h"
#include "photos_test_util.h"

namespace halm::photos {
namespace {

using namespace testing;

// Drives the photo store through its public functions and then reads the tables directly, so that
// what a call returns and what it leaves behind are checked apart. A photo goes from add_photo
// through next_pending to complete_thumbnail, which also queues its embedding job; soft_delete
// hides it, and a later add_photo brings the same row back. Direct SQL plants rows, odd values and
// triggers that make a chosen step fail. The last test does the like for watched folders, kept in
// the index store.
std::string s(std::int64_t v) { return std::to_string(v); }

TEST(PhotoStore, UpsertMergesAbsentKeepsGivenReplaces) {
  Stores st;
  NewPhoto p = new_photo("/w", "a.jpg", 1000, 10);
  p.width = 640;
  p.height = 480;
  p.phash = std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
  p.thumb_path = "/t/a.webp";
  p.exif_date = 500;
  const std::int64_t id = ok(add_photo(p, 111, Upsert::Merge, st.pool));
  // The sqlite3 CLI prints columns joined by a bar, and hex() makes the blob readable.
  EXPECT_EQ(st.photos_cli("SELECT added_at, width, hex(phash), thumb_path FROM photos WHERE id=" + s(id)),
            "111|640|0102030405060708|/t/a.webp");

  // Absent values keep what is stored; the path, time and size always take the new values.
  NewPhoto again = new_photo("/w", "a.jpg", 2000, 20);
  again.abspath = "/elsewhere/a.jpg";
  // Same folder and relpath means the same photo, whatever the abspath, so the old id comes back.
  EXPECT_EQ(ok(add_photo(again, 222, Upsert::Merge, st.pool)), id);
  EXPECT_EQ(st.photos_cli("SELECT abspath, mtime, size_bytes, width, height, exif_date, hex(phash), thumb_path, added_at "
                          "FROM photos WHERE id=" + s(id)),
            "/elsewhere/a.jpg|2000|20|640|480|500|0102030405060708|/t/a.webp|111");

  // Given values replace; an empty phash is an empty blob and an empty thumb_path empty text, not NULL.
  NewPhoto third = new_photo("/w", "a.jpg", 2000, 20);
  third.width = 1;
  // Present but empty, unlike an absent optional, so it replaces the eight stored bytes.
  third.phash = std::vector<std::uint8_t>{};
  third.thumb_path = "";
  ok(add_photo(third, 333, Upsert::Merge, st.pool));
  EXPECT_EQ(st.photos_cli("SELECT width, typeof(phash), length(phash), typeof(thumb_path), length(thumb_path) "
                          "FROM photos WHERE id=" + s(id)),
            "1|blob|0|text|0");
  // An empty thumb_path counts as pending.
  auto pending = ok(next_pending(10, {}, st.pool));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, id);
}

TEST(PhotoStore, IngestUpsertResetsTheThumbnailWhenTheFileChanged) {
  Stores st;
  NewPhoto p = new_photo("/w", "a.jpg", 1000, 10);
  const std::int64_t id = ok(add_photo(p, 1, Upsert::ResetOnChange, st.pool));
  ok(set_thumbnail(64, 48, {9, 9, 9, 9, 9, 9, 9, 9}, "/t/x.webp", id, st.pool));
  struct Case {
    const char* name;
    std::int64_t mtime, size;
    Upsert mode;
    const char* thumb;  // after the upsert
  };
  // The cases build on one another. The merge stores mtime 1500 while keeping the thumbnail, so
  // 2000 is then newer; the last case repeats 2000 and changes only the size, from 10 to 11.
  for (const auto& c : std::vector<Case>{{"same file", 1000, 10, Upsert::ResetOnChange, "/t/x.webp"},
                                         {"page merge ignores a change", 1500, 10, Upsert::Merge, "/t/x.webp"},
                                         {"newer mtime", 2000, 10, Upsert::ResetOnChange, ""},
                                         {"other size", 2000, 11, Upsert::ResetOnChange, ""}}) {
    SCOPED_TRACE(c.name);
    // Put back before each case, since a reset in one would otherwise leave nothing to lose in the
    // next.
    ok(set_thumbnail(64, 48, {9, 9, 9, 9, 9, 9, 9, 9}, "/t/x.webp", id, st.pool));
    EXPECT_EQ(ok(add_photo(new_photo("/w", "a.jpg", c.mtime, c.size), 2, c.mode, st.pool)), id);
    EXPECT_EQ(st.photos_cli("SELECT ifnull(thumb_path, '') FROM photos WHERE id=" + s(id)), c.thumb);
  }
  // A changed file that had failed is tried again too.
  ok(set_thumb_error(id, st.pool));
  // The row holds 2000 and 11 by now, so 3000 is a change and clears the failure mark.
  ok(add_photo(new_photo("/w", "a.jpg", 3000, 11), 3, Upsert::ResetOnChange, st.pool));
  EXPECT_EQ(st.photos_cli("SELECT thumb_path IS NULL FROM photos WHERE id=" + s(id)), "1");
}

TEST(PhotoStore, RevivalKeepsIdAddedAtAndTagsAndQueuesTheLostVectorsJob) {
  Stores st;
  NewPhoto p = new_photo("/w", "a.jpg");
  p.thumb_path = "/t/a.webp";
  const std::int64_t id = ok(add_photo(p, 100, Upsert::Merge, st.pool));
  ok(add_tags(id, {{"beach", "user"}}, 100, st.pool));
  // The vector is written as a JSON array of 512 equal numbers, built by a lambda called on the
  // spot.
  st.photos_cli("INSERT INTO photo_vec(rowid, embedding) VALUES (" + s(id) + ", '[" + [] {
    std::string v;
    for (int i = 0; i < 512; ++i) v += (i ? ",0.1" : "0.1");
    return v;
  }() + "]')");
  ASSERT_EQ(st.photos_cli("SELECT COUNT(*) FROM photo_vec"), "1");
  ok(soft_delete(200, id, st.pool));
  EXPECT_EQ(st.photos_cli("SELECT COUNT(*) FROM photo_vec"), "0");  // the trigger dropped the vector
  EXPECT_EQ(st.photos_cli("SELECT COUNT(*) FROM embed_jobs"), "0");

  // This record has no thumb_path: the revived row keeps the stored one, and having one is what
  // gets the job queued.
  EXPECT_EQ(ok(add_photo(new_photo("/w", "a.jpg"), 300, Upsert::Merge, st.pool)), id);
  EXPECT_EQ(st.photos_cli("SELECT added_at, deleted_at IS NULL, thumb_path FROM photos WHERE id=" + s(id)),
            "100|1|/t/a.webp");
  EXPECT_EQ(st.photos_cli("SELECT tag, source FROM photo_tags WHERE photo_id=" + s(id)), "beach|user");
  // queued_at is 300, the time of the upsert that revived the row, not the first added_at.
  EXPECT_EQ(st.photos_cli("SELECT entity_kind, entity_id, model_id, status, queued_at FROM embed_jobs"),
            "photo|" + s(id) + "|0|pending|300");
  auto got = ok(get_photo(id, st.pool));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->phash);

  // No job for a revival without a thumbnail file (tier-1 queues it later), nor for a live re-add.
  NewPhoto q = new_photo("/w", "b.jpg");
  const std::int64_t b = ok(add_photo(q, 1, Upsert::Merge, st.pool));
  ok(soft_delete(2, b, st.pool));
  ok(add_photo(q, 3, Upsert::Merge, st.pool));
  NewPhoto e = new_photo("/w", "c.jpg");
  const std::int64_t c = ok(add_photo(e, 1, Upsert::Merge, st.pool));
  // The failure mark sits in thumb_path but is not a file, so this revival must queue nothing
  // either.
  ok(set_thumb_error(c, st.pool));
  ok(soft_delete(2, c, st.pool));
  ok(add_photo(e, 3, Upsert::Merge, st.pool));
  ok(add_photo(p, 400, Upsert::Merge, st.pool));  // live already: nothing to restore
  EXPECT_EQ(st.photos_cli("SELECT COUNT(*) FROM embed_jobs"), "1");
}

TEST(PhotoStore, ThumbnailAndItsEmbeddingJobLandTogether) {
  Stores st;
  const std::int64_t id = ok(add_photo(new_photo("/w", "a.jpg"), 1, Upsert::ResetOnChange, st.pool));
  // A trigger of the test's own makes the job's insert fail.
  st.photos_cli("CREATE TRIGGER refuse_job BEFORE INSERT ON embed_jobs BEGIN SELECT RAISE(ABORT, 'no jobs'); END");
  // The thumbnail and the job are written as one unit, so the refused insert undoes the row's
  // update as well.
  auto r = complete_thumbnail(64, 48, {1, 2, 3, 4, 5, 6, 7, 8}, "/t/a.webp", id, 10, st.pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: no jobs");
  // Neither landed: the photo is still pending, to be done again with its job.
  EXPECT_EQ(st.photos_cli("SELECT width IS NULL, phash IS NULL, thumb_path IS NULL FROM photos WHERE id=" + s(id)),
            "1|1|1");
  ASSERT_EQ(ok(next_pending(10, {}, st.pool)).size(), 1u);

  // A revival that cannot queue its job is undone too, so the next upsert revives it again.
  NewPhoto p = new_photo("/w", "b.jpg");
  p.thumb_path = "/t/b.webp";
  const std::int64_t b = ok(add_photo(p, 1, Upsert::Merge, st.pool));
  ok(soft_delete(2, b, st.pool));
  // The time and size are unchanged, so ResetOnChange keeps the thumbnail and the revival needs a
  // job, which the trigger refuses.
  auto revived = add_photo(new_photo("/w", "b.jpg"), 3, Upsert::ResetOnChange, st.pool);
  ASSERT_FALSE(revived);
  // Still deleted at 2: the failed upsert did not revive it.
  EXPECT_EQ(st.photos_cli("SELECT deleted_at FROM photos WHERE id=" + s(b)), "2");

  st.photos_cli("DROP TRIGGER refuse_job");
  ok(complete_thumbnail(64, 48, {1, 2, 3, 4, 5, 6, 7, 8}, "/t/a.webp", id, 20, st.pool));
  ok(complete_thumbnail(64, 48, {1, 2, 3, 4, 5, 6, 7, 8}, "/t/a.webp", id, 30, st.pool));  // still one live job
  EXPECT_EQ(st.photos_cli("SELECT width, height, hex(phash), thumb_path FROM photos WHERE id=" + s(id)),
            "64|48|0102030405060708|/t/a.webp");
  EXPECT_EQ(ok(add_photo(new_photo("/w", "b.jpg"), 4, Upsert::ResetOnChange, st.pool)), b);
  // One job for each photo: the repeated completion at 30 left the job of 20 as it was.
  EXPECT_EQ(st.photos_cli("SELECT entity_id, status, queued_at FROM embed_jobs ORDER BY id"),
            s(id) + "|pending|20\n" + s(b) + "|pending|4");
  EXPECT_TRUE(ok(next_pending(10, {}, st.pool)).empty());
}

// Tier-1 read a file that was still being written: its close upserted the row
// anew meanwhile, so neither the failure nor the thumbnail of that read sticks.
TEST(PhotoStore, ResultsOfAFileThatChangedSinceItWasReadDoNotStick) {
  Stores st;
  const std::int64_t id = ok(add_photo(new_photo("/w", "a.gif", 1000, 0), 1, Upsert::ResetOnChange, st.pool));
  auto taken = ok(next_pending(10, {}, st.pool));
  ASSERT_EQ(taken.size(), 1u);
  // What the reader saw when it took the photo: mtime and size together stand for the file's
  // state.
  const FileSeen seen{taken[0].mtime, taken[0].size_bytes};
  EXPECT_EQ(seen.mtime, 1000);
  EXPECT_EQ(seen.size_bytes, 0);
  // Only the size differs, 4096 against 0; the mtime is still 1000, so comparing times alone would
  // miss it.
  ok(add_photo(new_photo("/w", "a.gif", 1000, 4096), 2, Upsert::ResetOnChange, st.pool));  // closed, now whole

  // A stale result is dropped without an error: ok would throw on one.
  ok(set_thumb_error(id, st.pool, seen));
  ok(complete_thumbnail(64, 48, {1, 2, 3, 4, 5, 6, 7, 8}, "/t/partial.webp", id, 10, st.pool, seen));
  EXPECT_EQ(st.photos_cli("SELECT thumb_path IS NULL, width IS NULL FROM photos WHERE id=" + s(id)), "1|1");
  // The job is skipped with the thumbnail; otherwise it would stand for a result that was not
  // kept.
  EXPECT_EQ(st.photos_cli("SELECT COUNT(*) FROM embed_jobs"), "0");

  // Taken again as it is now, its result lands with its job.
  taken = ok(next_pending(10, {}, st.pool));
  ASSERT_EQ(taken.size(), 1u);
  ok(complete_thumbnail(64, 48, {1, 2, 3, 4, 5, 6, 7, 8}, "/t/a.webp", id, 20, st.pool,
                        FileSeen{taken[0].mtime, taken[0].size_bytes}));
  EXPECT_EQ(st.photos_cli("SELECT thumb_path, width FROM photos WHERE id=" + s(id)), "/t/a.webp|64");
  EXPECT_EQ(st.photos_cli("SELECT entity_id, status FROM embed_jobs"), s(id) + "|pending");

  // An unchanged file's failure is kept, as before.
  const std::int64_t b = ok(add_photo(new_photo("/w", "b.gif", 1000, 7), 3, Upsert::ResetOnChange, st.pool));
  // Here the state seen matches the row, 1000 and 7, so the failure mark is written.
  ok(set_thumb_error(b, st.pool, FileSeen{1000, 7}));
  EXPECT_EQ(st.photos_cli("SELECT thumb_path FROM photos WHERE id=" + s(b)), "__error__");
}

TEST(PhotoStore, SoftDeletesAndTheTrigger) {
  Stores st;
  const std::int64_t a = ok(add_photo(new_photo("/w", "a.jpg"), 1, Upsert::Merge, st.pool));
  const std::int64_t b = ok(add_photo(new_photo("/w", "sub/b.jpg"), 1, Upsert::Merge, st.pool));
  // Differs from /w only in case, and d below lies under /w/sub: both check that folders are
  // matched exactly.
  const std::int64_t c = ok(add_photo(new_photo("/W", "c.jpg"), 1, Upsert::Merge, st.pool));
  const std::int64_t d = ok(add_photo(new_photo("/w/sub", "d.jpg"), 1, Upsert::Merge, st.pool));
  // Four jobs: three of a in different states and a running one of b, to show which the delete
  // takes.
  st.photos_cli("INSERT INTO embed_jobs(entity_kind, entity_id, model_id, status, queued_at) VALUES "
                "('photo'," + s(a) + ",0,'pending',1), ('photo'," + s(a) + ",0,'done',1), ('photo'," + s(a) +
                ",0,'failed',1), ('photo'," + s(b) + ",0,'running',1)");
  ok(soft_delete(50, a, st.pool));
  ok(soft_delete(60, a, st.pool));  // the first time stays
  ok(soft_delete(70, 999, st.pool));  // no row: nothing, no error
  EXPECT_EQ(st.photos_cli("SELECT deleted_at FROM photos WHERE id=" + s(a)), "50");
  // Of a's jobs the pending and the failed one go and the done one stays; b is not deleted yet, so
  // its job is untouched.
  EXPECT_EQ(st.photos_cli("SELECT entity_id, status FROM embed_jobs ORDER BY id"), s(a) + "|done\n" + s(b) + "|running");

  // Returns only the ids this call deleted, so a second run over the folder gives an empty list.
  auto ids = ok(soft_delete_dir("/w", 80, st.pool));
  EXPECT_EQ(ids, std::vector<std::int64_t>{b});  // a was gone already; /W and /w/sub are other folders
  EXPECT_EQ(st.photos_cli("SELECT id FROM photos WHERE deleted_at IS NULL ORDER BY id"), s(c) + "\n" + s(d));
  // A running job is removed with its photo too.
  EXPECT_EQ(st.photos_cli("SELECT COUNT(*) FROM embed_jobs WHERE entity_id=" + s(b)), "0");
  EXPECT_TRUE(ok(soft_delete_dir("/w", 90, st.pool)).empty());
  EXPECT_FALSE(ok(get_photo(a, st.pool)));
  EXPECT_FALSE(ok(find_by_path("/w", "a.jpg", st.pool)));
  EXPECT_TRUE(ok(find_by_path("/W", "c.jpg", st.pool)));
  EXPECT_FALSE(ok(find_by_path("/W", "C.JPG", st.pool)));
  auto src = preview_source(a, st.pool);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().message(), "sqlite: Query returned no rows");
  EXPECT_EQ(ok(count_live(st.pool)), 2);
  auto live = ok(all_live_ids(st.pool));
  // Sorted here so that the test relies on no order from all_live_ids.
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::int64_t>{c, d}));
}

TEST(PhotoStore, TagsAreOnePerTagAndSourceAndAllOrNothing) {
  Stores st;
  const std::int64_t id = ok(add_photo(new_photo("/w", "a.jpg"), 1, Upsert::Merge, st.pool));
  // Three pairs of which two are equal leave two rows, one for each source.
  ok(add_tags(id, {{"sea", "user"}, {"sea", "user"}, {"sea", "model"}}, 10, st.pool));
  // Added again at 20, the pair keeps its first added_at, 10.
  ok(add_tags(id, {{"sea", "user"}}, 20, st.pool));
  EXPECT_EQ(st.photos_cli("SELECT tag, source, added_at FROM photo_tags ORDER BY source"), "sea|model|10\nsea|user|10");
  ok(add_tags(id, {}, 30, st.pool));

  // No photo has id 999, so the foreign key refuses the tag.
  auto bad = add_tags(999, {{"x", "user"}}, 40, st.pool);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sqlite: FOREIGN KEY constraint failed");
  ok(soft_delete(5, id, st.pool));
  ok(add_tags(id, {{"after-delete", "user"}}, 60, st.pool));  // a soft-deleted photo keeps its row
  EXPECT_EQ(st.photos_cli("SELECT COUNT(*) FROM photo_tags WHERE tag='after-delete'"), "1");
  EXPECT_EQ(st.photos_cli("SELECT COUNT(*) FROM photo_tags WHERE tag='x'"), "0");
}

TEST(PhotoStore, TagFailureRollsBackEarlierPairs) {
  Stores st;
  const std::int64_t id = ok(add_photo(new_photo("/w", "a.jpg"), 1, Upsert::Merge, st.pool));
  // Make the second insert fail: a trigger of the test's own refuses one tag.
  st.photos_cli("CREATE TRIGGER refuse BEFORE INSERT ON photo_tags WHEN NEW.tag = 'bad' BEGIN "
                "SELECT RAISE(ABORT, 'refused'); END");
  // The good tag comes before the refused one, so a count of 0 shows that its insert was undone.
  auto r = add_tags(id, {{"good", "user"}, {"bad", "user"}}, 1, st.pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: refused");
  EXPECT_EQ(st.photos_cli("SELECT COUNT(*) FROM photo_tags"), "0");
}

TEST(PhotoStore, NextPendingOrderAndExclusions) {
  Stores st;
  auto add = [&](const char* rel, std::int64_t mtime, std::optional<std::int64_t> exif, const char* dir = "/w") {
    NewPhoto p = new_photo(dir, rel, mtime);
    p.exif_date = exif;
    return ok(add_photo(p, 1, Upsert::Merge, st.pool));
  };
  const auto k3 = add("3.jpg", 3, std::nullopt), k1 = add("1.jpg", 50, 1), k2 = add("2.jpg", 2, std::nullopt);
  const auto err = add("e.jpg", 9, std::nullopt), done = add("d.jpg", 8, std::nullopt), gone = add("g.jpg", 7, std::nullopt);
  const auto away = add("x.jpg", 6, std::nullopt, "/unplugged");
  ok(set_thumb_error(err, st.pool));
  ok(set_thumbnail(1, 1, {1}, "/t/d.webp", done, st.pool));
  ok(soft_delete(1, gone, st.pool));
  auto ids = [](const std::vector<Pending>& v) {
    std::vector<std::int64_t> out;
    for (const auto& p : v) out.push_back(p.id);
    return out;
  };
  // The order fits exif_date, or mtime where there is none, newest first: 6, 3, 2, then 1 for k1
  // in spite of its mtime of 50. The failed, finished and deleted photos are left out.
  EXPECT_EQ(ids(ok(next_pending(10, {}, st.pool))), (std::vector<std::int64_t>{away, k3, k2, k1}));
  EXPECT_EQ(ids(ok(next_pending(10, {"/unplugged"}, st.pool))), (std::vector<std::int64_t>{k3, k2, k1}));
  // The limit counts after the exclusion: cutting to two first would have left k3 alone.
  EXPECT_EQ(ids(ok(next_pending(2, {"/unplugged", "/other"}, st.pool))), (std::vector<std::int64_t>{k3, k2}));
  EXPECT_TRUE(ok(next_pending(0, {}, st.pool)).empty());
  EXPECT_EQ(ok(next_pending(1, {}, st.pool))[0].watched_dir, "/unplugged");

  // set_thumbnail also writes a soft-deleted row.
  ok(set_thumbnail(7, 8, {}, "/t/g.webp", gone, st.pool));
  EXPECT_EQ(st.photos_cli("SELECT width, height, typeof(phash), thumb_path FROM photos WHERE id=" + s(gone)),
            "7|8|blob|/t/g.webp");
}

TEST(PhotoStore, EmbedJobsAreQueuedOncePerLiveJob) {
  Stores st;
  const std::int64_t id = ok(add_photo(new_photo("/w", "a.jpg"), 1, Upsert::Merge, st.pool));
  const std::int64_t j1 = ok(enqueue_photo_embed_job(id, 10, st.pool));
  // A live job is answered with its own id instead of a second row, and the call still succeeds.
  EXPECT_EQ(ok(enqueue_photo_embed_job(id, 11, st.pool)), j1);
  st.photos_cli("UPDATE embed_jobs SET status='running'");
  // Running counts as live just as pending does.
  EXPECT_EQ(ok(enqueue_photo_embed_job(id, 12, st.pool)), j1);
  // Done is no longer live, so the next call makes a new row, which starts with model_id 0 and not
  // the 7 set here.
  st.photos_cli("UPDATE embed_jobs SET status='done', model_id=7");
  const std::int64_t j2 = ok(enqueue_photo_embed_job(id, 13, st.pool));
  EXPECT_NE(j2, j1);
  EXPECT_EQ(st.photos_cli("SELECT model_id, status, attempts, last_error IS NULL, queued_at FROM embed_jobs WHERE id=" + s(j2)),
            "0|pending|0|1|13");
  // capacity() is the memory reserved, 524288 bytes or more, while empty() shows that the buffer
  // holds no data.
  EXPECT_GE(preview_jpeg_buffer().capacity(), 524288u);
  EXPECT_TRUE(preview_jpeg_buffer().empty());
}

TEST(PhotoStore, DirCountsAndPreviewSource) {
  Stores st;
  for (int i = 0; i < 3; ++i) ok(add_photo(new_photo("/three", "f" + std::to_string(i)), 1, Upsert::Merge, st.pool));
  for (int i = 0; i < 5; ++i) ok(add_photo(new_photo("/five", "f" + std::to_string(i)), 1, Upsert::Merge, st.pool));
  const std::int64_t gone = ok(add_photo(new_photo("/gone", "x"), 1, Upsert::Merge, st.pool));
  ok(soft_delete(2, gone, st.pool));
  // A folder with no live photo drops out, and /five comes before /three although it was filled
  // later.
  auto dirs = ok(count_by_dir(st.pool));
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(serialize_photo_dir_count(dirs[0]), R"({"abspath":"/five","count":5})");
  EXPECT_EQ(serialize_photo_dir_count(dirs[1]), R"({"abspath":"/three","count":3})");
  NewPhoto p = new_photo("/w", "h.jpg");
  p.phash = std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0};
  const std::int64_t id = ok(add_photo(p, 1, Upsert::Merge, st.pool));
  auto src = ok(preview_source(id, st.pool));
  EXPECT_EQ(src.abspath, "/w/h.jpg");
  // The bytes must come back as stored, since the preview's file name is built from them.
  EXPECT_EQ(src.phash, p.phash);
}

TEST(PhotoStore, RowsAreReadStrictlyWithNoPartialLists) {
  Stores st;
  const std::int64_t a = ok(add_photo(new_photo("/w", "a.jpg"), 1, Upsert::Merge, st.pool));
  const std::int64_t b = ok(add_photo(new_photo("/w", "b.jpg"), 1, Upsert::Merge, st.pool));
  st.photos_cli("UPDATE photos SET mtime = 'yesterday' WHERE id=" + s(b));
  // The read reports the column at fault rather than converting the text or answering that there
  // is no photo.
  auto r = get_photo(b, st.pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: invalid column type TEXT at index 4 (mtime), expected INTEGER");
  EXPECT_TRUE(ok(get_photo(a, st.pool)));
  // mtime is mended so that relpath alone is wrong; the byte ff cannot occur in UTF-8, and the
  // cast stores it as text unchecked.
  st.photos_cli("UPDATE photos SET mtime = 1, relpath = CAST(x'ff41' AS TEXT) WHERE id=" + s(b));
  r = get_photo(b, st.pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: invalid UTF-8 text at index 2 (relpath)");
  st.photos_cli("UPDATE photos SET relpath = 'b.jpg', phash = 'text' WHERE id=" + s(b));
  EXPECT_TRUE(ok(get_photo(b, st.pool)));  // phash is not read here
  // 1.5 cannot become an integer without loss, so SQLite keeps it as a REAL in the column,
  // reported as FLOAT.
  st.photos_cli("UPDATE photos SET width = 1.5 WHERE id=" + s(b));
  r = find_by_path("/w", "b.jpg", st.pool);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid column type FLOAT at index 6 (width)"), std::string::npos);
}

TEST(PhotoStore, StoreUnreachableBeforeInitialisation) {
  // A pool that was never opened: the error does not come from SQLite and carries no "sqlite: "
  // prefix.
  storage::StorePool empty;
  EXPECT_EQ(get_photo(1, empty).error().message(), "not initialised — call init_storage() first");
  EXPECT_EQ(watched_dirs::list_by_domain("photos", empty).error().message(),
            "not initialised — call init_storage() first");
}

TEST(WatchedDirs, RemoveAndAddAgainRevivesTheSameRow) {
  Stores st;
  using namespace watched_dirs;
  const std::int64_t a = ok(add("photos", "/pics", std::string("Pictures"), 100, st.pool));
  const std::int64_t b = ok(add("photos", "/pics/", std::nullopt, 200, st.pool));  // a trailing separator: another folder
  EXPECT_NE(a, b);
  // Neither the new label nor the time 300 is stored, as the rows read below show.
  EXPECT_EQ(ok(add("photos", "/pics", std::string("New label"), 300, st.pool)), a);  // live: unchanged
  // remove answers the number of folders it took out, 0 when the folder is already gone or was
  // never there.
  EXPECT_EQ(ok(remove(400, "photos", "/pics", st.pool)), 1);
  EXPECT_EQ(ok(remove(450, "photos", "/pics", st.pool)), 0);
  EXPECT_EQ(ok(remove(450, "photos", "/never", st.pool)), 0);
  auto listed = ok(list_by_domain("photos", st.pool));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].abspath, "/pics/");
  // Writes to the removed row; the time 555 shows once the folder is revived.
  EXPECT_EQ(ok(mark_scanned(555, a, st.pool)), 1);  // by id, live or not
  // Revival clears removed_at and keeps the rest: label Pictures and added_at 100, not Other and
  // 500.
  EXPECT_EQ(ok(add("photos", "/pics", std::string("Other"), 500, st.pool)), a);
  listed = ok(list_by_domain("photos", st.pool));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(serialize_watched_dir(listed[0]),
            R"({"id":)" + s(a) + R"(,"domain":"photos","abspath":"/pics","label":"Pictures","added_at":100,"last_scanned":555})");
  EXPECT_EQ(serialize_watched_dir(listed[1]),
            R"({"id":)" + s(b) + R"(,"domain":"photos","abspath":"/pics/","label":null,"added_at":200,"last_scanned":null})");
  // The domain is matched with its case.
  EXPECT_TRUE(ok(list_by_domain("Photos", st.pool)).empty());
  // COUNT over a column skips NULL, so 2 and 0 mean two rows, neither marked removed: the revival
  // made no third row.
  EXPECT_EQ(st.cli(storage::Domain::Index, "SELECT COUNT(*), COUNT(removed_at) FROM watched_dirs"), "2|0");
}

}  // namespace
}  // namespace halm::photos
