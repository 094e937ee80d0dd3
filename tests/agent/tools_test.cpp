// The audited photo, index and reindex tools over real stores: answers, the
// audit rows (read back with the sqlite3 CLI) and their args forms.
#include <gtest/gtest.h>

#include <string>

#include "agent/agent_tools.h"
#include "common/clock.h"
#include "photos/store.h"
#include "storage/storage_test_util.h"
#include "support/command_harness.h"
#include "support/run_tool.h"

namespace halm::agent::tools {
namespace {

using storage::Domain;

// Adds two shortcuts to the opened stores: one reads the audit trail back, the other puts a photo
// in. Both use the same temporary databases as the tools under test.
struct Stores : test::OpenStores {
  // Returns the audit rows in id order, which is the order of the calls, with | between columns
  // and a line break between rows. quote() puts a text summary in single quotes and would print a
  // NULL as a bare word, so the two stay apart in the comparisons.
  std::string audit() const {
    return cli(Domain::AgentAudit,
               "SELECT agent_id, tool, args_json, quote(result_summary), ok FROM agent_audit ORDER BY id");
  }
  // Stores a photo through the real add_photo, where only the file name varies. It throws on
  // failure because the ASSERT macros need a function that returns void, and an exception also
  // fails the running test.
  std::int64_t add(const std::string& rel) {
    photos::NewPhoto p;
    p.watched_dir = "/pics";
    p.relpath = rel;
    p.abspath = "/pics/" + rel;
    p.mtime = 1000;
    p.size_bytes = 10;
    // The search test looks for exactly these eight bytes in the listing's JSON.
    p.phash = std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
    auto id = photos::add_photo(p, 5000, photos::Upsert::Merge, pool);
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }
};

// A vector of 512 values, all zero but one.
std::string unit_vector(int at) {
  std::string v = "[";
  // The comma goes in front of each element but the first. Two calls with the same index give
  // equal vectors, and two with different indexes give orthogonal ones, which fixes the order of a
  // similarity search.
  for (int i = 0; i < 512; ++i) v += std::string(i ? "," : "") + (i == at ? "1.0" : "0.0");
  return v + "]";
}

// Counts hits by resuming one character after the last one. With the needle "id": the opening
// quote matters, since it keeps keys such as photo_id from being counted.
std::size_t count_of(const std::string& json, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = json.find(needle); p != std::string::npos; p = json.find(needle, p + 1)) ++n;
  return n;
}

// The row count shows the limit that was applied, while the audit row must show the limit that was
// passed. A limit of -3 returns one photo but is logged as -3.
TEST(AgentPhotoTools, SearchClampsItsOwnCopyAndLogsTheFilterAsReceived) {
  Stores s;
  // Sixty photos are more than the 50 returned without a limit, so the first two cases give
  // different counts. The names run from p100.jpg to p159.jpg, so a search for p10 finds the ten
  // from p100 to p109, fewer than its limit of 20.
  for (int i = 0; i < 60; ++i) s.add("p" + std::to_string(100 + i) + ".jpg");
  struct Case {
    photos::ListFilter filter;
    std::size_t rows;
    std::string args;
  };
  // The filter called none keeps each field unset, and every unset field is expected in the audit
  // args as an explicit null instead of being dropped.
  photos::ListFilter none, big, zero, neg, named;
  big.limit = 500;
  zero.limit = 0;
  neg.limit = -3;
  named.sort = "name";
  named.search = "p10";
  named.limit = 20;
  const Case cases[] = {
      {none, 50, R"({"date_from":null,"date_to":null,"by_exif_date":null,"sort":null,"search":null,"limit":null,"offset":null})"},
      {big, 60, R"({"date_from":null,"date_to":null,"by_exif_date":null,"sort":null,"search":null,"limit":500,"offset":null})"},
      {zero, 1, R"({"date_from":null,"date_to":null,"by_exif_date":null,"sort":null,"search":null,"limit":0,"offset":null})"},
      {neg, 1, R"({"date_from":null,"date_to":null,"by_exif_date":null,"sort":null,"search":null,"limit":-3,"offset":null})"},
      {named, 10, R"({"date_from":null,"date_to":null,"by_exif_date":null,"sort":"name","search":"p10","limit":20,"offset":null})"},
  };
  std::string want_rows;
  for (const auto& c : cases) {
    auto r = search_photos("ag", c.filter, s.pool);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(count_of(*r, "\"id\":"), c.rows) << c.args;
    // Only the listing reads the perceptual hash.
    EXPECT_NE(r->find("\"phash\":[1,2,3,4,5,6,7,8]"), std::string::npos);
    // The expected text grows in call order, with a line break only between rows, to match what
    // audit() returns after the last case.
    if (!want_rows.empty()) want_rows += "\n";
    want_rows += "ag|agent_search_photos|" + c.args + "|'returned " + std::to_string(c.rows) + " photos'|1";
  }
  EXPECT_EQ(s.audit(), want_rows);
}

// A failed search is audited too, with ok 0. The query text is not in the args, only its length:
// café counts 5 because é takes two bytes in UTF-8. The logged k is the clamped one, so 0 and -4
// become 1 and 1000 becomes 200.
TEST(AgentPhotoTools, TextSearchLogsTheQueryLengthInBytesAndTheClampedK) {
  Stores s;
  // No CLIP text model in this test's cache: the embedder's error is the answer and the summary.
  auto r = search_photos_text("ag", "café", 0, s.pool);
  ASSERT_FALSE(r);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(r.error().rfind("model: ", 0), 0u) << r.error();
  (void)search_photos_text("ag", "", 1000, s.pool);
  (void)search_photos_text("ag", "dogs", -4, s.pool);
  // Only the start of the summary is compared, through LIKE, which yields 1 on a match. Each row
  // therefore reads args, then 0 for the failed call, then 1 for the prefix.
  EXPECT_EQ(s.cli(Domain::AgentAudit, "SELECT args_json, ok, result_summary LIKE 'model: %' FROM agent_audit ORDER BY id"),
            "{\"q_len\":5,\"k\":1}|0|1\n{\"q_len\":0,\"k\":200}|0|1\n{\"q_len\":4,\"k\":1}|0|1");
}

// Photos a and c get the same vector and b an orthogonal one, so a search from a must list c
// before b and leave out a itself.
TEST(AgentPhotoTools, SimilarLeavesThePhotoOutAndGetAnswersNullForSoftDeleted) {
  Stores s;
  const auto a = s.add("a.jpg"), b = s.add("b.jpg"), c = s.add("c.jpg");
  // The vectors are written straight into the table, with the photo's id as rowid to tie the two
  // together. An insert that works prints nothing, hence the empty string.
  ASSERT_EQ(s.cli(Domain::Photos, "INSERT INTO photo_vec(rowid, embedding) VALUES (" + std::to_string(a) + ", '" +
                                      unit_vector(0) + "'), (" + std::to_string(b) + ", '" + unit_vector(1) + "'), (" +
                                      std::to_string(c) + ", '" + unit_vector(0) + "')"),
            "");
  auto sim = find_similar_photos("ag", a, 10, s.pool);
  ASSERT_TRUE(sim) << sim.error();
  // The comma after the number ends the match, so that id 1 would not be found inside id 10.
  EXPECT_EQ(sim->find("\"id\":" + std::to_string(a) + ","), std::string::npos);
  EXPECT_EQ(count_of(*sim, "\"id\":"), 2u);
  // The stored hash comes back as null here, although add() wrote one; the listing in the search
  // test does return it.
  EXPECT_EQ(count_of(*sim, "\"phash\":null"), 2u);
  EXPECT_LT(sim->find("\"id\":" + std::to_string(c) + ","), sim->find("\"id\":" + std::to_string(b) + ","));

  // An id without a vector is an error, not an empty list. The k of 0 passed here appears as 1 in
  // the audit row below.
  auto missing = find_similar_photos("ag", 999, 0, s.pool);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("sqlite: ", 0), 0u);
  EXPECT_NE(missing.error().find("Query returned no rows"), std::string::npos) << missing.error();

  auto found = get_photo("ag", b, s.pool);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->find("\"relpath\":\"b.jpg\""), found->find("\"relpath\""));
  EXPECT_NE(found->find("\"phash\":null"), std::string::npos);
  // Soft deletion keeps the row, yet get_photo must answer as if the photo were gone.
  ASSERT_TRUE(photos::soft_delete(6000, b, s.pool));
  // The fallback "?" tells a failed call from a successful one whose answer is the JSON text null.
  EXPECT_EQ(get_photo("ag", b, s.pool).value_or("?"), "null");

  const std::string A = std::to_string(a), B = std::to_string(b);
  // The two kinds of "not found" differ in the last column: a similarity search from an unknown
  // photo fails with ok 0, while getting a deleted photo succeeds with ok 1. The error text is
  // reused as the expected summary, so the caller and the audit trail must see the same words.
  EXPECT_EQ(s.audit(), "ag|agent_find_similar_photos|{\"photo_id\":" + A + ",\"k\":10}|'returned 2 similar'|1\n" +
                           "ag|agent_find_similar_photos|{\"photo_id\":999,\"k\":1}|'" + missing.error() + "'|0\n" +
                           "ag|agent_get_photo|{\"id\":" + B + "}|'found photo " + B + "'|1\n" +
                           "ag|agent_get_photo|{\"id\":" + B + "}|'photo " + B + " not found'|1");
}

// Calls go in by command name with raw JSON, so argument decoding is tested along with its exact
// error texts.
TEST(AgentPhotoTools, TheWrapperRefusesBadArgumentsBeforeAnyBody) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // A proposal may arrive as an array of its two fields in order, so one element is too few and
  // three are too many. As an object it may not omit reason. Values are not converted: 1.5 is
  // refused for an integer and 7 for a string.
  const Case cases[] = {
      {"agent_get_photo", R"({"id":1})",
       "invalid args `agentId` for command `agent_get_photo`: command agent_get_photo missing required key agentId"},
      {"agent_find_similar_photos", R"({"agentId":"a","photoId":1,"k":1.5})",
       "invalid args `k` for command `agent_find_similar_photos`: invalid type: floating point `1.5`, expected i64"},
      {"agent_request_reindex", R"({"agentId":"a","proposal":["x"]})",
       "invalid args `proposal` for command `agent_request_reindex`: invalid length 1, expected struct "
       "ReindexProposal with 2 elements"},
      {"agent_request_reindex", R"({"agentId":"a","proposal":["x",null,3]})",
       "invalid args `proposal` for command `agent_request_reindex`: invalid length 3, expected fewer elements in "
       "array"},
      {"agent_request_reindex", R"({"agentId":"a","proposal":{"watched_dir":null}})",
       "invalid args `proposal` for command `agent_request_reindex`: missing field `reason`"},
      {"agent_get_index_health", R"({"agentId":7})",
       "invalid args `agentId` for command `agent_get_index_health`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = halm::testing::call_command(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.text, c.error);
  }
}

// ---- index health and status

constexpr std::int64_t kNow = 1'700'000'000'000;

// Fills the stores with rows on both sides of each counting rule. Photos 1 to 4 are live, 5 and 6
// deleted. The jobs are three failed, two pending and one running.
void seed_index(Stores& s) {
  // This time lies exactly one day before kNow, so the first failed job tests whether the edge of
  // the window is counted.
  const std::string cut = std::to_string(kNow - kDayMs);
  ASSERT_EQ(s.cli(Domain::Photos,
                  "INSERT INTO photos(id, watched_dir, relpath, abspath, mtime, size_bytes, thumb_path, added_at, "
                  "deleted_at) VALUES "
                  "(1,'/p','a','/p/a',1,1,'/t/a.webp',1,NULL),"
                  "(2,'/p','b','/p/b',1,1,'',1,NULL),"            // empty: still pending
                  "(3,'/p','c','/p/c',1,1,NULL,1,NULL),"
                  "(4,'/p','d','/p/d',1,1,'__error__',1,NULL),"
                  "(5,'/p','e','/p/e',1,1,'__error__',1,9),"     // soft-deleted, still an error
                  "(6,'/p','f','/p/f',1,1,'/t/f.webp',1,9);"
                  "INSERT INTO embed_jobs(entity_kind, entity_id, model_id, status, last_error, queued_at, finished_at) "
                  "VALUES "
                  "('photo',1,1,'failed','at the boundary',1," + cut + "),"
                  "('photo',2,1,'failed','newest'," + "1," + std::to_string(kNow - 5) + "),"
                  "('photo',3,1,'failed','no time',1,NULL),"
                  "('doc_chunk',9,1,'pending',NULL,1,NULL),"
                  "('photo',4,1,'pending',NULL,1,NULL),"
                  "('photo',4,1,'running',NULL,1,NULL);"),
            "");
  // Only the first row is a live photos folder: the second was removed and the third belongs to
  // mail. The health count must therefore be 1.
  ASSERT_EQ(s.cli(Domain::Index,
                  "INSERT INTO watched_dirs(domain, abspath, added_at, removed_at) VALUES "
                  "('photos','/p',1,NULL),('photos','/q',1,5),('mail','/m',1,NULL)"),
            "");
}

// Stores without rows must give zeros and a null reason, not an error. The time is passed in, so
// the one-day window does not depend on when the test runs.
TEST(AgentIndexTools, HealthCountsTheLastDayAndStaleThumbsOfEveryRow) {
  Stores s;
  auto empty = compute_index_health(kNow, s.pool);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(serialize_index_health(*empty),
            R"({"recent_failures":0,"last_failure_reason":null,"stale_thumb_errors":0,"watched_dir_count":0})");
  seed_index(s);
  auto h = compute_index_health(kNow, s.pool);
  ASSERT_TRUE(h) << h.error();
  // The job at exactly 24 hours and the one without a time are not counted.
  EXPECT_EQ(serialize_index_health(*h),
            R"({"recent_failures":1,"last_failure_reason":"newest","stale_thumb_errors":2,"watched_dir_count":1})");

  // The newest failure with a NULL text reads as null, as does a failed read of it.
  ASSERT_EQ(s.cli(Domain::Photos, "UPDATE embed_jobs SET last_error = NULL WHERE last_error = 'newest'"), "");
  EXPECT_EQ(compute_index_health(kNow, s.pool)->last_failure_reason, std::nullopt);
  // The job is found by entity_id because its text was set to NULL just before. X'ff' stores a
  // blob instead of text, which makes the read of the reason fail.
  ASSERT_EQ(s.cli(Domain::Photos, "UPDATE embed_jobs SET last_error = X'ff' WHERE entity_id = 2"), "");
  EXPECT_EQ(compute_index_health(kNow, s.pool)->last_failure_reason, std::nullopt);

  // Unlike compute_index_health, index_health takes no time, so the clock is pinned to kNow to
  // keep the seeded failure inside the window.
  clock::set_now_for_tests([] { return kNow; });
  auto a = index_health("ag", s.pool);
  // The real clock comes back before the assertion, since a failed ASSERT leaves the test at once
  // and later tests would run with the pinned time.
  clock::set_now_for_tests(nullptr);
  ASSERT_TRUE(a);
  // One row is expected although the health was computed several times: only index_health writes
  // to the audit trail.
  EXPECT_EQ(s.audit(), "ag|agent_get_index_health|{}|'1 failed jobs (24h); 2 stale thumbs; 1 watched dirs'|1");
}

// Job counts here ignore age and kind, so all three failed jobs count, where the health report
// sees one, and the pending total of 2 includes the doc_chunk job.
TEST(AgentIndexTools, StatusCountsLivePhotosAndFollowsTheSupervisor) {
  Stores s;
  seed_index(s);
  // Without a decision the mode comes from the second function, here Paused, and a fixed text
  // stands in for the reason.
  IndexerView none{[] { return std::optional<search::IndexerDecision>(); },
                   [] { return search::IndexerMode::Paused; }};
  auto st = compute_index_status(s.pool, none);
  ASSERT_TRUE(st) << st.error();
  // The empty and the error thumb_path are not thumbnails; the deleted rows count nowhere.
  EXPECT_EQ(serialize_index_status(*st),
            R"({"photos_indexed":4,"photos_with_thumb":1,"photos_with_embedding":0,"embed_jobs_pending":2,)"
            R"("embed_jobs_running":1,"embed_jobs_failed":3,"mode":"Paused","mode_reason":"supervisor not yet evaluated"})");

  search::IndexerDecision d;
  d.mode = search::IndexerMode::Throttled;
  d.reason = "on battery";
  // The two functions disagree on purpose: the decision's Throttled must win over Full, and its
  // reason must be passed on.
  IndexerView decided{[d] { return std::optional<search::IndexerDecision>(d); },
                      [] { return search::IndexerMode::Full; }};
  auto a = index_status("ag", s.pool, decided);
  ASSERT_TRUE(a);
  EXPECT_NE(a->find(R"("mode":"Throttled","mode_reason":"on battery"})"), std::string::npos) << *a;
  // The summary puts photos before thumbnails: 4 indexed, 1 with a thumbnail.
  EXPECT_EQ(s.audit(), "ag|agent_get_index_status|{}|'4/1 indexed; 2 pending embed'|1");
}

TEST(AgentIndexTools, AMissingIndexStoreFailsTheHealthButNotTheStatus) {
  halm::testing::TempDir dir;
  ASSERT_TRUE(storage::register_vec_extension());
  auto reg = storage::open_all_stores(dir.path());
  ASSERT_TRUE(reg) << reg.error().message();
  // The index store is dropped before the registry moves into the pool, so the pool never knows
  // it. The others stay usable, and the failed health call can still be audited.
  std::erase_if(reg->bare, [](const auto& slot) { return slot.first == Domain::Index; });
  storage::StorePool partial;
  // install returns a value that is true on error, so false means success.
  ASSERT_FALSE(partial.install(std::move(*reg)));
  auto h = index_health("ag", partial);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "unknown domain: index");
  EXPECT_TRUE(index_status("ag", partial, {}));
  // There is no Stores object here, so sqlite3 runs directly on the database file. Its raw output
  // keeps the last line break, unlike the text from cli().
  auto rows = halm::testing::run_tool({"sqlite3", storage::domain_db_path(Domain::AgentAudit, dir.path()).string(),
                                       "SELECT tool, result_summary, ok FROM agent_audit ORDER BY id"});
  EXPECT_EQ(rows.out, "agent_get_index_health|unknown domain: index|0\n"
                      "agent_get_index_status|0/0 indexed; 0 pending embed|1\n");
}

// ---- reindex

TEST(AgentReindex, CostLabels) {
  // The labels fit six photos a second, with the unit chosen before rounding. 359 photos take 59.8
  // seconds and show as 60 seconds, while 360 reach a full minute. 42000 take 7000 seconds, or
  // 1.94 hours, shown as 2. Half a second, from 3 photos, rounds up. INT64_MAX checks that the sum
  // does not overflow.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "~0 seconds"},       {359, "~60 seconds"},   {360, "~1 minutes"},
      {1000, "~3 minutes"},    {21599, "~60 minutes"}, {21600, "~1 hours"},
      {42000, "~2 hours"},     {3, "~1 seconds"},      {INT64_MAX, "~427007964669203 hours"},
  };
  for (const auto& [n, label] : cases) EXPECT_EQ(reindex_cost_label(n), label) << n;
}

// The tool only answers with a request for confirmation. One of the two photos is deleted, so the
// summary says 1, and a sixth of a second rounds to 0.
TEST(AgentReindex, EchoesTheProposalAndCountsOnlyLivePhotos) {
  Stores s;
  s.add("a.jpg");
  const auto gone = s.add("b.jpg");
  ASSERT_TRUE(photos::soft_delete(6000, gone, s.pool));
  auto r = request_reindex("ag", ReindexProposal{"x", std::nullopt}, s.pool);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"kind":"reindex_required_confirmation","proposal":{"reason":"x","watched_dir":null},)"
                R"("estimated_cost_label":"~0 seconds"})");
  EXPECT_EQ(s.audit(), "ag|agent_request_reindex|{\"reason\":\"x\",\"watched_dir\":null}|'proposed reindex of 1 photos'|1");
  EXPECT_EQ(s.cli(Domain::Photos, "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL"), "1");

  // An unknown key is skipped, but a known key given twice is an error, and so is a plain string
  // in place of the struct.
  auto read = read_reindex_proposal(wire::parse(R"({"reason":"r","watched_dir":"/p","other":1})").value());
  ASSERT_TRUE(read);
  EXPECT_EQ(serialize_reindex_proposal(*read), R"({"reason":"r","watched_dir":"/p"})");
  EXPECT_EQ(read_reindex_proposal(wire::parse(R"({"reason":"r","reason":"s"})").value()).error(),
            "duplicate field `reason`");
  EXPECT_EQ(read_reindex_proposal(wire::parse(R"("r")").value()).error(),
            "invalid type: string \"r\", expected struct ReindexProposal");
}

}  // namespace
}  // namespace halm::agent::tools
