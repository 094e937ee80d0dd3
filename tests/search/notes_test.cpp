// The notes store and record: readers' refusals, stored forms, the full-text
// table kept in step, and searches that never fail.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "common/wire.h"
#include "search/notes.h"
#include "search_test_util.h"

namespace halm::search_test {
namespace {

using search::NoteRow;
namespace notes = search::notes;

// Keeps the two stages apart: the text itself must be valid JSON, checked here as a test
// expectation, so an error this returns comes from the record reader and not from the parser.
std::expected<NoteRow, std::string> read_note(std::string_view json) {
  auto v = wire::parse(json);
  EXPECT_TRUE(v) << json;
  return search::note_row_from_json(*v);
}

// Fills just the three fields the reader insists on. The others keep their defaults, which the
// round-trip test relies on to show that an upsert clears columns.
NoteRow note(std::string id, std::string body, std::int64_t created) {
  NoteRow n;
  n.id = std::move(id);
  n.body = std::move(body);
  n.created_at = created;
  return n;
}

TEST(NoteRecord, ReaderRefusals) {
  // Messages are compared word for word. Keys are matched exactly, so created_at does not stand in
  // for createdAt, and values are not coerced: 1 is no boolean and 1.5 is not truncated to an
  // integer.
  const std::vector<std::pair<std::string, std::string>> table = {
      {R"({"body":"b","createdAt":1})", "missing field `id`"},
      {R"({"id":"x","createdAt":1})", "missing field `body`"},
      {R"({"id":"x","body":"b","created_at":1})", "missing field `createdAt`"},
      {R"({"id":"x","body":"b","createdAt":1,"done":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"x","body":"b","createdAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":7,"body":"b","createdAt":1})", "invalid type: integer `7`, expected a string"},
      {R"("note")", "invalid type: string \"note\", expected struct NoteRow"},
  };
  for (const auto& [json, want] : table) {
    auto r = read_note(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), want) << json;
  }
  // Where the array form stops: the first missing position without a default.
  auto short_array = [](int n) {
    // Builds an array of n elements, for n of at least 2: id, body, then nulls, with a number at
    // index 15 where createdAt sits. For n = 4 that is ["x","b",null,null].
    std::string a = R"(["x","b")";
    for (int i = 2; i < n; ++i) a += i == 15 ? ",1" : ",null";
    return a + "]";
  };
  // The number reported is the index of the position that stopped the reader, not the input's
  // length. With 4 elements, indexes 4 and 5 fall back to defaults and index 6 does not, hence 6.
  // With 10, indexes 10 to 14 are defaulted and 15, createdAt, is required.
  EXPECT_EQ(read_note(short_array(4)).error(), "invalid length 6, expected struct NoteRow with 19 elements");
  EXPECT_EQ(read_note(short_array(10)).error(), "invalid length 15, expected struct NoteRow with 19 elements");
  EXPECT_EQ(read_note(short_array(16)).error(), "invalid length 17, expected struct NoteRow with 19 elements");
  EXPECT_EQ(read_note(short_array(18)).error(), "invalid length 18, expected struct NoteRow with 19 elements");
  // Too many elements is a separate refusal with its own wording, and here the number is the real
  // length.
  EXPECT_EQ(read_note(short_array(20)).error(), "invalid length 20, expected fewer elements in array");
  auto full = read_note(short_array(19));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->created_at, 1);
}

TEST(NoteRecord, ObjectFormKeysAndValues) {
  auto n = read_note(R"({"id":"n1","body":"b","createdAt":5,"done":true,"content":{"b":1,"a":[{"z":0,"y":2.5}]},
                        "due":"2024-01-01","tags":null,"extra":"ignored","created_at":9})")
               .value();
  EXPECT_EQ(n.done, true);
  // Object keys come back sorted at every depth, while array order and the number forms 0 and 2.5
  // are kept.
  EXPECT_EQ(wire::write_compact(*n.content), R"({"a":[{"y":2.5,"z":0}],"b":1})");
  // The field holds a JSON value rather than plain text, so a string keeps its quotes when
  // written.
  EXPECT_EQ(wire::write_compact(*n.due), R"("2024-01-01")");
  EXPECT_FALSE(n.tags);
  // Unknown keys are skipped, so the later created_at of 9 does not overwrite createdAt.
  EXPECT_EQ(n.created_at, 5);
}

TEST(NotesStore, RoundTripAndStoredForms) {
  test::OpenStores s;
  auto n = read_note(R"({"id":"n1","body":"hello","createdAt":5,"done":true,"pinned":false,
                        "content":{"b":1,"a":2},"due":"d","list":"work","updatedAt":7})")
               .value();
  ASSERT_TRUE(notes::upsert_note(n, s.pool));
  const auto file = s.file(storage::Domain::Notes);
  // Reads the file from outside the store's own code to pin the column format. JSON fields are
  // stored as compact JSON text, so due has quotes while the plain text list has none; flags are 1
  // and 0, and an absent field is SQL NULL.
  EXPECT_EQ(test::sqlite_cli(file, "SELECT content, due, done, pinned, typeof(tags), list FROM notes"),
            R"({"a":2,"b":1}|"d"|1|0|null|work)");
  auto all = notes::list_all(s.pool).value();
  // Every field is written, absent ones as null, in the same order as the positions of the array
  // form.
  EXPECT_EQ(search::note_rows_to_json(all),
            R"([{"id":"n1","body":"hello","list":"work","done":true,"content":{"a":2,"b":1},"due":"d",)"
            R"("remindAt":null,"nextFireAt":null,"snoozedTo":null,"recurrence":null,"source":null,"pinned":false,)"
            R"("color":null,"tags":null,"attachments":null,"createdAt":5,"updatedAt":7,"completedAt":null,"deletedAt":null}])");

  // A later upsert replaces every column; fields it lacks become absent.
  ASSERT_TRUE(notes::upsert_note(note("n1", "goodbye", 3), s.pool));
  all = notes::list_all(s.pool).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].list);
  EXPECT_FALSE(all[0].content);
  EXPECT_EQ(all[0].created_at, 3);
  // The full-text table has to drop the old body as well as gain the new one, otherwise the search
  // for hello would still return n1.
  EXPECT_EQ(notes::search_ids("goodbye", s.pool).value(), std::vector<std::string>{"n1"});
  EXPECT_TRUE(notes::search_ids("hello", s.pool).value().empty());

  // Stored JSON that does not parse reads as absent; any non-zero flag is true.
  ASSERT_EQ(test::sqlite_cli(file, "UPDATE notes SET tags = '[oops', done = 2"), "");
  all = notes::list_all(s.pool).value();
  EXPECT_FALSE(all[0].tags);
  EXPECT_EQ(all[0].done, true);
}

TEST(NotesStore, ListOrderDeleteAndMeta) {
  test::OpenStores s;
  // Creation times are b = 2, a = 2, c = 1, inserted out of order. Listing sorts by time ascending
  // and then by id, giving c, a, b.
  ASSERT_TRUE(notes::bulk_upsert({note("b", "x", 2), note("a", "y", 2), note("c", "z", 1)}, s.pool));
  std::vector<std::string> order;
  const auto listed = notes::list_all(s.pool).value();
  for (const auto& n : listed) order.push_back(n.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_TRUE(notes::delete_note("a", s.pool));
  // Deleting an id that does not exist counts as success.
  ASSERT_TRUE(notes::delete_note("never", s.pool));
  EXPECT_EQ(notes::list_all(s.pool).value().size(), 2u);
  EXPECT_EQ(test::sqlite_cli(s.file(storage::Domain::Notes), "SELECT count(*) FROM notes_fts"), "2");

  // An unset key and a key set to the empty string are different answers, so callers can tell them
  // apart.
  EXPECT_EQ(notes::meta_get("theme", s.pool).value(), std::nullopt);
  ASSERT_TRUE(notes::meta_set("theme", "", s.pool));
  EXPECT_EQ(notes::meta_get("theme", s.pool).value(), "");
  ASSERT_TRUE(notes::meta_set("theme", "dark", s.pool));
  EXPECT_EQ(notes::meta_get("theme", s.pool).value(), "dark");

  EXPECT_EQ(notes::bulk_upsert({}, s.pool).value(), 0u);
  // The count is of rows handed in, not of distinct ids: two rows for d give 2. The later row
  // wins, as the search for its body shows.
  EXPECT_EQ(notes::bulk_upsert({note("d", "1", 1), note("d", "2", 1)}, s.pool).value(), 2u);
  EXPECT_EQ(notes::search_ids("2", s.pool).value(), std::vector<std::string>{"d"});
}

TEST(NotesStore, BulkIsAllOrNothing) {
  test::OpenStores s;
  // The trigger makes the third insert fail after two have succeeded. RAISE(ABORT) undoes only its
  // own statement, so the empty table below proves that the batch rolled back a and b itself.
  ASSERT_EQ(test::sqlite_cli(s.file(storage::Domain::Notes),
                             "CREATE TRIGGER refuse BEFORE INSERT ON notes WHEN NEW.id = 'bad' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  auto r = notes::bulk_upsert({note("a", "1", 1), note("b", "2", 2), note("bad", "3", 3)}, s.pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: refused");
  EXPECT_TRUE(notes::list_all(s.pool).value().empty());

  storage::StorePool empty;
  EXPECT_EQ(notes::list_all(empty).error().message(), "not initialised — call init_storage() first");
}

TEST(NotesStore, FullTextRowsStayInStepWithManyUpserts) {
  test::OpenStores s;
  // A fixed seed keeps a failure repeatable. Drawing 25 ids from 60 each round gives repeats
  // within a batch as well as overwrites of earlier rounds, and the deletes may hit ids that are
  // absent.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<NoteRow> batch;
    for (int i = 0; i < 25; ++i) {
      int id = static_cast<int>(rng() % 60);
      batch.push_back(note(fmt::format("n{}", id), fmt::format("body {} round {}", id, round), round));
    }
    ASSERT_TRUE(notes::bulk_upsert(batch, s.pool));
    if (round % 7 == 0) {
      ASSERT_TRUE(notes::delete_note(fmt::format("n{}", rng() % 60), s.pool));
    }
    if (round % 5 == 0) {
      ASSERT_TRUE(notes::upsert_note(note("single", fmt::format("single {}", round), 0), s.pool));
    }
  }
  const auto file = s.file(storage::Domain::Notes);
  EXPECT_EQ(test::sqlite_cli(file, "SELECT count(*) FROM notes_fts"), test::sqlite_cli(file, "SELECT count(*) FROM notes"));
  // Equal counts alone would miss a stale or misplaced index row. Joining on rowid and comparing
  // bodies requires every note to have its own current text in the index.
  EXPECT_EQ(test::sqlite_cli(file, "SELECT count(*) FROM notes n JOIN notes_fts f ON f.rowid = n.rowid WHERE f.body = n.body"),
            test::sqlite_cli(file, "SELECT count(*) FROM notes"));
}

TEST(NotesStore, HostileSearchesNeverFail) {
  test::OpenStores s;
  ASSERT_TRUE(notes::bulk_upsert({note("q", "say \"hello\" AND goodbye", 1), note("star", "a * b NOT c", 2),
                                  note("soft", "kept after soft delete", 3)},
                                 s.pool));
  // These inputs are quotes, operators, column filters and brackets of the FTS5 query syntax, plus
  // bytes that are not UTF-8. Only success is checked in the loop; what a query finds is checked
  // below.
  for (const std::string q : {"\"", "\"hello", "hello\"", "AND", "OR NOT", "*", "NEAR(a b)", "col:val", "(", ")",
                              "^start", "a -b", "'", "\\", "\"\"\"", "\xFF\xFE", "hello AND", "{a b}"}) {
    auto r = notes::search_ids(q, s.pool);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().message());
  }
  EXPECT_EQ(notes::search_ids("\"hello\"", s.pool).value(), std::vector<std::string>{"q"});
  // AND is matched as an ordinary word here. The stray quote is ignored in matching, leaving the
  // phrase hello and goodbye, which q contains in that order.
  EXPECT_EQ(notes::search_ids("hello\" AND goodbye", s.pool).value(), std::vector<std::string>{"q"});
  EXPECT_EQ(notes::search_ids("NOT c", s.pool).value(), std::vector<std::string>{"star"});
  EXPECT_TRUE(notes::search_ids("goodbye hello", s.pool).value().empty());  // a phrase: order counts
  // A query of nothing but whitespace, the no-break space included, finds nothing and is not an
  // error.
  EXPECT_TRUE(notes::search_ids(" \t\u00a0\n", s.pool).value().empty());
  // Soft-deleted notes are still found.
  auto soft = note("soft", "kept after soft delete", 3);
  soft.deleted_at = 99;
  ASSERT_TRUE(notes::upsert_note(soft, s.pool));
  EXPECT_EQ(notes::search_ids("soft delete", s.pool).value(), std::vector<std::string>{"soft"});
  // Outer spaces are trimmed, the inner quote is doubled and the whole is wrapped in quotes, so
  // FTS5 reads it as one string: a"b becomes "a""b".
  EXPECT_EQ(notes::phrase_query("  a\"b  "), "\"a\"\"b\"");
}

}  // namespace
}  // namespace halm::search_test
