// The mail store over a real mail database, read back with the sqlite3 CLI:
// add, re-add, soft delete and revive with their full-text entries and jobs,
// the list filter and the thread order, and the record readers.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/wire.h"
#include "email/mail_schema.h"
#include "email/store.h"
#include "storage/init.h"
#include "storage/migrations.h"
#include "storage/packs_seal.h"
#include "storage/storage_test_util.h"

namespace halm::email {
namespace {

using storage::Domain;

// Fixture with freshly opened stores. The tests write through the store's own functions and read
// back through the sqlite3 program, which is a second connection and so sees just what was
// committed.
struct Store : ::testing::Test {
  test::OpenStores s;
  std::string cli(const std::string& sql) { return test::sqlite_cli(s.file(Domain::Mail), sql); }
  // Returns the rowids that match, in ascending order and joined by commas, or an empty string
  // when there are none. The query is pasted between single quotes, so it must not hold one
  // itself.
  std::string match(const std::string& q) {
    return cli("SELECT group_concat(rowid) FROM (SELECT rowid FROM emails_fts WHERE emails_fts MATCH '" + q +
               "' ORDER BY rowid)");
  }
  // FTS5's own consistency check of the index against the text it keeps.
  std::string integrity() {
    // The insert is a command to FTS5 and adds no row. The SELECT after it gives the caller a word
    // to compare with.
    return cli("INSERT INTO emails_fts(emails_fts, rank) VALUES('integrity-check', 1); SELECT 'ok'");
  }
  // Lists the jobs oldest first as id:status, so "1:done 1:pending" is a finished job of email 1
  // followed by a waiting one.
  std::string jobs() { return cli("SELECT group_concat(entity_id || ':' || status, ' ') FROM (SELECT * FROM embed_jobs ORDER BY id)"); }
  // A failed add is reported here and returns -1, which no stored row has, so checks on the id
  // fail as well.
  std::int64_t add(const NewEmail& e) {
    auto id = add_email(s.pool, e);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(-1);
  }
};

// Sets just the three key fields. What stays unset matters to the tests, because a re-add treats
// it differently from a value.
NewEmail mail(std::string folder, std::int64_t uid) {
  NewEmail e;
  e.account_id = "acct";
  e.folder = std::move(folder);
  e.uid = uid;
  return e;
}

TEST_F(Store, AddReAddSoftDeleteAndReviveKeepIndexAndJobsInStep) {
  NewEmail e = mail("INBOX", 7);
  e.subject = "alpha quarterly";
  e.snippet = "numbers attached";
  e.from_name = "Ann";
  e.unread = true;
  e.has_attach = true;
  const auto id = add(e);  // the first add of a fresh store
  EXPECT_EQ(id, 1);
  EXPECT_EQ(match("alpha"), "1");
  EXPECT_EQ(match("ann"), "1");
  EXPECT_EQ(jobs(), "1:pending");
  EXPECT_EQ(integrity(), "ok");
  // Kept so that the re-add can be shown to leave the first stamp alone.
  const std::string added_at = cli("SELECT added_at FROM emails");

  // A changed re-add: the old words are gone, the id and added_at stay.
  e.subject = "beta review";
  e.unread.reset();
  e.has_attach.reset();
  EXPECT_EQ(add(e), id);
  EXPECT_EQ(match("alpha"), "");
  EXPECT_EQ(match("beta"), "1");
  // The two flags were left out of this add and are stored as 0. They do not keep their old value,
  // as a left-out subject does further down.
  EXPECT_EQ(cli("SELECT added_at, unread, has_attach FROM emails"), added_at + "|0|0");
  EXPECT_EQ(jobs(), "1:pending");  // still live: none added
  EXPECT_EQ(integrity(), "ok");

  // A partial re-add keeps the stored subject in the row, but the entry holds
  // only what this add brought: the left-out values are indexed empty.
  NewEmail partial = mail("INBOX", 7);
  partial.snippet = "fresh snippet";
  EXPECT_EQ(add(partial), id);
  EXPECT_EQ(cli("SELECT subject, snippet, from_name FROM emails"), "beta review|fresh snippet|Ann");
  EXPECT_EQ(match("beta"), "");
  EXPECT_EQ(match("ann"), "");
  EXPECT_EQ(match("numbers"), "");
  EXPECT_EQ(match("fresh"), "1");
  EXPECT_EQ(cli("SELECT count(*), quote(subject), quote(from_name) FROM emails_fts"), "1|''|''");
  EXPECT_EQ(integrity(), "ok");

  // A finished job lets the next add queue another.
  cli("UPDATE embed_jobs SET status = 'done'");
  EXPECT_EQ(add(partial), id);
  EXPECT_EQ(jobs(), "1:done 1:pending");

  // Soft delete after the partial add: the trigger removes exactly what is indexed.
  ASSERT_TRUE(soft_delete_email(s.pool, id));
  EXPECT_EQ(match("fresh"), "");
  EXPECT_EQ(cli("SELECT count(*) FROM emails_fts"), "0");
  // The waiting job goes with the email; the finished one stays as a record.
  EXPECT_EQ(jobs(), "1:done");
  EXPECT_EQ(integrity(), "ok");
  const std::string stamp = cli("SELECT deleted_at FROM emails");
  EXPECT_NE(stamp, "");
  ASSERT_TRUE(soft_delete_email(s.pool, id));
  // Deleting again succeeds and keeps the time of the first deletion.
  EXPECT_EQ(cli("SELECT deleted_at FROM emails"), stamp);
  EXPECT_FALSE(get_email(s.pool, id).value());

  // Revival: live again under the same id, indexed, with a fresh pending job.
  EXPECT_EQ(add(partial), id);
  EXPECT_EQ(cli("SELECT deleted_at IS NULL FROM emails"), "1");
  EXPECT_EQ(match("fresh"), "1");
  // The row still holds the subject "beta review", but revival indexes what this add brought,
  // which is the snippet alone.
  EXPECT_EQ(match("beta"), "");
  EXPECT_EQ(jobs(), "1:done 1:pending");
  EXPECT_EQ(integrity(), "ok");
  EXPECT_TRUE(get_email(s.pool, id).value());
}

TEST_F(Store, KeysIdsAndSingleColumnWrites) {
  EXPECT_EQ(add(mail("INBOX", 1)), 1);
  // Account, folder and UID together make the key. The same UID in another folder or under another
  // account is a new email.
  EXPECT_EQ(add(mail("Archive", 1)), 2);
  NewEmail other = mail("INBOX", 1);
  other.account_id = "other";
  EXPECT_EQ(add(other), 3);

  // The argument says "read" while the column says "unread", so false stores 1.
  ASSERT_TRUE(set_email_read(s.pool, 1, false));
  ASSERT_TRUE(set_email_body_path(s.pool, 1, ""));
  ASSERT_TRUE(set_email_read(s.pool, 999, true));       // no row: nothing changes
  ASSERT_TRUE(set_email_body_path(s.pool, 999, "x"));
  ASSERT_TRUE(soft_delete_email(s.pool, 999));
  ASSERT_TRUE(soft_delete_email(s.pool, 2));
  ASSERT_TRUE(set_email_read(s.pool, 2, false));  // a deleted row still takes the write
  // Row 1 shows that an empty path is stored as an empty string and not as NULL. Row 2 took its
  // flag after it was deleted, and the writes to id 999 added no row.
  EXPECT_EQ(cli("SELECT id, unread, quote(body_path), deleted_at IS NOT NULL FROM emails ORDER BY id"),
            "1|1|''|0\n2|1|NULL|1\n3|0|NULL|0");
  auto row = get_email(s.pool, 1);
  ASSERT_TRUE(row && *row);
  const std::string json = write_email_row(**row);
  // Compares the beginning only, up to the added_at value, which depends on the clock. Fields
  // never set are written as null, while the flags are true or false.
  EXPECT_EQ(json.rfind(R"({"id":1,"account_id":"acct","folder":"INBOX","uid":1,"thread_id":null,"from_addr":null,)"
                       R"("from_name":null,"to_addrs":null,"subject":null,"snippet":null,"date":null,"unread":true,)"
                       R"("has_attach":false,"body_path":"","size_bytes":null,"added_at":)",
                       0),
            0u)
      << json;
}

TEST_F(Store, AClockBeforeTheEpochStampsZero) {
  clock::set_now_for_tests([]() -> std::int64_t { return 0; });
  const auto id = add(mail("INBOX", 3));
  ASSERT_TRUE(soft_delete_email(s.pool, id));
  // Puts the real clock back before the checks, so it does not stay replaced for other tests.
  clock::set_now_for_tests(nullptr);
  EXPECT_EQ(cli("SELECT added_at, deleted_at FROM emails"), "0|0");
  // A deletion stamp of 0 still counts as deleted: the test is for NULL, not for zero.
  EXPECT_FALSE(get_email(s.pool, id).value());
}

TEST_F(Store, ListAndThreadOrderFilterAndPage) {
  struct R {
    const char* account;
    const char* folder;
    std::int64_t uid;
    std::optional<std::int64_t> date;
    bool unread;
    const char* from;
    const char* thread;
  };
  // Each row differs where a filter has to tell it apart: no date, a sender in capitals, an empty
  // account, no thread.
  const R rows[] = {
      {"a", "INBOX", 1, 100, true, "x@y", "t1"},  {"a", "INBOX", 2, 300, false, "x@y", "t1"},
      {"a", "INBOX", 3, std::nullopt, true, "z@y", "t1"}, {"a", "Sent", 4, 200, false, "X@Y", "t2"},
      {"", "INBOX", 5, 250, true, "x@y", "t2"},   {"b", "INBOX", 6, 50, false, "x@y", nullptr},
  };
  for (const auto& r : rows) {
    NewEmail e = mail(r.folder, r.uid);
    e.account_id = r.account;
    e.date = r.date;
    e.unread = r.unread;
    e.from_addr = r.from;
    if (r.thread) e.thread_id = r.thread;
    add(e);
  }
  auto uids = [&](const EmailListFilter& f) {
    auto l = list_emails(s.pool, f);
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    std::string out;
    for (const auto& r : l.value_or(std::vector<EmailRow>{})) out += (out.empty() ? "" : ",") + std::to_string(r.uid);
    return out;
  };
  auto f = [](auto edit) {
    EmailListFilter x;
    edit(x);
    return x;
  };
  // Newest first by date, 300, 250, 200, 100, 50, with the undated email last.
  EXPECT_EQ(uids({}), "2,5,4,1,6,3");
  EXPECT_EQ(uids(f([](auto& x) { x.account_id = "a"; })), "2,4,1,3");
  // An empty account is a value to match and not the same as no filter.
  EXPECT_EQ(uids(f([](auto& x) { x.account_id = ""; })), "5");
  EXPECT_EQ(uids(f([](auto& x) { x.folder = "INBOX"; x.unread_only = true; })), "5,1,3");
  // False means no restriction; it does not ask for the read emails.
  EXPECT_EQ(uids(f([](auto& x) { x.unread_only = false; })), "2,5,4,1,6,3");
  // The sender is compared exactly, so "X@Y" of email 4 is left out.
  EXPECT_EQ(uids(f([](auto& x) { x.from_addr = "x@y"; })), "2,5,1,6");
  // Both ends are included, 100 and 250, and the undated email drops out.
  EXPECT_EQ(uids(f([](auto& x) { x.date_from = 100; x.date_to = 250; })), "5,4,1");
  // A limit below 1 is raised to 1, so a caller who passes 0 still gets one row.
  EXPECT_EQ(uids(f([](auto& x) { x.limit = 0; })), "2");
  EXPECT_EQ(uids(f([](auto& x) { x.limit = 2; x.offset = 2; })), "4,1");
  EXPECT_EQ(uids(f([](auto& x) { x.limit = 2; x.offset = -5; })), "2,5");
  // Quotes in a folder name are matched as plain text: the list is empty and there is no SQL
  // error.
  EXPECT_EQ(uids(f([](auto& x) { x.folder = "it's \"quoted\""; })), "");
  EXPECT_EQ(list_limit(std::nullopt), 50);
  EXPECT_EQ(list_limit(1000), 500);
  EXPECT_EQ(list_limit(-4), 1);
  EXPECT_EQ(list_offset(std::nullopt), 0);
  EXPECT_EQ(list_offset(-1), 0);

  auto thread = thread_emails(s.pool, "t1");
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->size(), 3u);
  // A thread reads the other way round, oldest first at 100 and then 300, but the undated email is
  // last here too.
  EXPECT_EQ((*thread)[0].uid, 1);
  EXPECT_EQ((*thread)[1].uid, 2);
  EXPECT_EQ((*thread)[2].uid, 3);
  EXPECT_TRUE(thread_emails(s.pool, "none")->empty());
}

TEST_F(Store, FailuresAreStorageErrors) {
  storage::StorePool empty;
  EXPECT_EQ(add_email(empty, mail("INBOX", 1)).error().message(), "not initialised — call init_storage() first");
  EXPECT_EQ(list_emails(empty, {}).error().message(), "not initialised — call init_storage() first");
  // A text where an integer belongs fails the whole read.
  add(mail("INBOX", 1));
  // SQLite keeps a text it cannot convert even in an integer column, so the bad value really
  // reaches the reader.
  cli("UPDATE emails SET date = 'soon'");
  auto l = list_emails(s.pool, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message().rfind("sqlite: ", 0), 0u);
  // A failed add leaves nothing behind.
  cli("CREATE TRIGGER no_jobs BEFORE INSERT ON embed_jobs BEGIN SELECT RAISE(ABORT, 'jobs closed'); END");
  EXPECT_FALSE(add_email(s.pool, mail("INBOX", 2)));
  EXPECT_EQ(cli("SELECT count(*) FROM emails WHERE uid = 2"), "0");
  EXPECT_EQ(integrity(), "ok");
}

// Returns the reader's error, or "<ok>". JSON that does not parse gets a text of its own, so a
// slip in a test string is not taken for a reader's answer.
std::string read_err(const std::string& json, bool filter = false) {
  auto v = wire::parse(json);
  if (!v) return "bad test json";
  if (filter) {
    auto r = read_list_filter(*v);
    return r ? "<ok>" : r.error();
  }
  auto r = read_new_email(*v);
  return r ? "<ok>" : r.error();
}

TEST(MailRecords, ReadersTakeObjectsByKeyAndArraysInOrder) {
  EXPECT_EQ(read_err(R"({"account_id":"a","folder":"INBOX","uid":7})"), "<ok>");
  EXPECT_EQ(read_err(R"({"account_id":"a","folder":"INBOX"})"), "missing field `uid`");
  // Both account_id and folder are missing; only the first is named.
  EXPECT_EQ(read_err(R"({"uid":1})"), "missing field `account_id`");
  EXPECT_EQ(read_err(R"({"account_id":"a","folder":"I","uid":7.0})"), "invalid type: floating point `7.0`, expected i64");
  EXPECT_EQ(read_err(R"({"account_id":"a","folder":"I","uid":"7"})"), "invalid type: string \"7\", expected i64");
  // This is 2^63, one more than a signed 64-bit integer can hold.
  EXPECT_EQ(read_err(R"({"account_id":"a","folder":"I","uid":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_err(R"({"account_id":null,"folder":"I","uid":1})"), "invalid type: null, expected a string");
  // A null leaves an optional field unset. Keys are matched by case, so "Subject" is an unknown
  // key, and unknown keys are passed over whatever their type.
  EXPECT_EQ(read_err(R"({"account_id":"a","folder":"I","uid":1,"subject":null,"Subject":5,"zzz":[]})"), "<ok>");
  // Keys are read in byte order: of two bad values the smaller key is reported.
  EXPECT_EQ(read_err(R"({"uid":"x","account_id":1,"folder":"I"})"), "invalid type: integer `1`, expected a string");
  // As an array the record must have all 14 places, even where the value is null. A short one is
  // reported with the length it has, and a longer one below has its own wording.
  EXPECT_EQ(read_err(R"(["a","I",7,null,null,null,null,null,null,null,null,null,null])"),
            "invalid length 13, expected struct NewEmail with 14 elements");
  EXPECT_EQ(read_err(R"(["a","I",7,null,null,null,null,null,null,null,null,null,null,null,1])"),
            "invalid length 15, expected fewer elements in array");
  EXPECT_EQ(read_err(R"(["a","I",7,"t",null,null,null,"s",null,5,true,false,null,9])"), "<ok>");
  EXPECT_EQ(read_err(R"("text")"), "invalid type: string \"text\", expected struct NewEmail");
  EXPECT_EQ(read_err(R"({"unread":1,"account_id":"a","folder":"I","uid":1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_err("[null,null,null,null,null,null,null,null]", true), "<ok>");
  // An empty object is a filter with nothing set, but an empty array is refused because its places
  // are missing.
  EXPECT_EQ(read_err("{}", true), "<ok>");
  EXPECT_EQ(read_err("[]", true), "invalid length 0, expected struct EmailListFilter with 8 elements");
  EXPECT_EQ(read_err("7", true), "invalid type: integer `7`, expected struct EmailListFilter");
}


// A profile whose full-text table was filled from the stored rows moves to the
// table that keeps its own copy: live rows indexed as they stand, deleted ones not.
TEST(MailLadder, RungFourIndexesTheLiveRowsAgainInATableOfItsOwn) {
  test::TempDir dir;
  // Done before the first open, since the mail schema uses the vector table's module.
  ASSERT_TRUE(storage::register_vec_extension());
  const auto path = dir.path() / "mail.sqlite3";
  {
    auto db = storage::open_connection(path, false).value();
    // Runs just the first three rungs, which leaves the database as a profile at version 3 has it.
    // The rows below are then written by hand, with an index entry for the live one alone.
    ASSERT_TRUE(storage::migrate_with(db, mail_ladder().first(3)));
    ASSERT_TRUE(db.exec(
        "INSERT INTO emails (id, account_id, folder, uid, subject, from_name, added_at, deleted_at) VALUES"
        " (1, 'a', 'INBOX', 1, 'lunch plans', 'Ann', 1, NULL), (2, 'a', 'INBOX', 2, 'gone away', NULL, 1, 5);"
        "INSERT INTO emails_fts(rowid, subject, snippet, from_name, from_addr) VALUES (1, 'lunch plans', NULL, 'Ann', NULL);"));
  }
  {
    auto db = storage::open_connection(path, false).value();
    // The block above closed its connection, so the last rung runs on a reopened file, as it would
    // at a later start.
    ASSERT_TRUE(storage::migrate(db, Domain::Mail));
  }
  EXPECT_EQ(test::sqlite_cli(path, "SELECT value FROM meta WHERE key='schema_version'"), "4");
  // A table definition without a content option means that FTS5 stores the text itself and does
  // not read it from emails.
  EXPECT_EQ(test::sqlite_cli(path, "SELECT sql NOT LIKE '%content=%' FROM sqlite_master WHERE name = 'emails_fts'"), "1");
  EXPECT_EQ(test::sqlite_cli(path, "SELECT rowid, subject, from_name, snippet FROM emails_fts"), "1|lunch plans|Ann|");
  EXPECT_EQ(test::sqlite_cli(path, "SELECT rowid FROM emails_fts WHERE emails_fts MATCH 'gone'"), "");
  {
    auto db = storage::open_connection(path, false).value();  // the trigger needs the vector table's module
    ASSERT_TRUE(db.exec("UPDATE emails SET deleted_at = 9 WHERE id = 1"));
  }
  // Setting deleted_at alone was enough to remove the entry, so the delete trigger works on the
  // rebuilt table too.
  EXPECT_EQ(test::sqlite_cli(path, "SELECT count(*) FROM emails_fts"), "0");
}

}  // namespace
}  // namespace halm::email
