// The journal database's commands through the dispatcher: their registration
// and argument frame, and entries, events and blobs end to end.
#include <string>

#include <gtest/gtest.h>

#include "common/wire.h"
#include "journal/command_calls.h"

namespace halm::journal::database {
namespace {

using testing::Arg;
using testing::fails;
using testing::ok;

TEST(JournalCommands, RegisteredWithArgumentOrder) {
  constexpr auto A = cmd::Mode::Async;
  // Each row lists just the keys a call cannot do without, in reading order. For journal_append, a
  // call with ns and id but no kind must be refused naming kind, not payload. The optional
  // expectedSchemaVersion of journal_blob_get has no place here, since leaving it out is no error.
  testing::expect_registered({
      {"journal_open", A, {{"ns", Arg::Text}, {"id", Arg::Text}, {"meta", Arg::Text}}},
      {"journal_append", A, {{"ns", Arg::Text}, {"id", Arg::Text}, {"kind", Arg::Text}, {"payload", Arg::Text}}},
      {"journal_close", A, {{"ns", Arg::Text}, {"id", Arg::Text}, {"status", Arg::Text}}},
      {"journal_refinish", A, {{"ns", Arg::Text}, {"id", Arg::Text}, {"status", Arg::Text}}},
      {"journal_list_open", A, {{"ns", Arg::Text}}},
      {"journal_get", A, {{"ns", Arg::Text}, {"id", Arg::Text}}},
      {"journal_recent", A, {{"ns", Arg::Text}, {"limit", Arg::Number}}},
      {"journal_blob_put", A, {{"ns", Arg::Text}, {"content", Arg::Text}, {"schemaVersion", Arg::Number}}},
      {"journal_blob_get", A, {{"ns", Arg::Text}, {"hash", Arg::Text}}},
      {"journal_put_ref_event", A,
       {{"ns", Arg::Text}, {"id", Arg::Text}, {"kind", Arg::Text}, {"content", Arg::Text},
        {"schemaVersion", Arg::Number}, {"extra", Arg::Text}}},
  });
}

TEST(JournalCommands, EntriesEventsAndBlobsThroughTheDispatcher) {
  // The steps build on one another: they share the entry e1 and the namespace cmd, so their order
  // fixes the sequence numbers and the final state.
  EXPECT_EQ(ok("journal_open", R"({"ns":"cmd","id":"e1","meta":"{}","tag":null})"), "null");
  EXPECT_EQ(ok("journal_append", R"({"ns":"cmd","id":"e1","kind":"k","payload":"p"})"), "0");
  const std::string hash = testing::sha256sum_of("blob");
  // The append above took sequence 0, so this event gets 1. The bytes value is 4, the length of
  // "blob".
  EXPECT_EQ(ok("journal_put_ref_event", R"({"ns":"cmd","id":"e1","kind":"r","schemaVersion":2,"content":"blob","extra":"{\"b\":1,\"a\":2}"})"),
            R"({"seq":1,"ref":{"hash":")" + hash + R"(","bytes":4,"schemaVersion":2}})");
  auto got = wire::parse(ok("journal_get", R"({"ns":"cmd","id":"e1"})"));
  ASSERT_TRUE(got.has_value());
  // The stored payload is the extra object with ref added and its keys sorted, while the direct
  // answer above keeps hash, bytes, schemaVersion in that order.
  EXPECT_EQ(got->find("events")->arr()[1].find("payload")->str(),
            R"({"a":2,"b":1,"ref":{"bytes":4,"hash":")" + hash + R"(","schemaVersion":2}})");
  // An unknown id is answered with null, not with a failure.
  EXPECT_EQ(ok("journal_get", R"({"ns":"cmd","id":"none"})"), "null");
  // Nine characters cover the opening up to the hash value; null would not match them.
  EXPECT_EQ(ok("journal_blob_get", R"({"ns":"cmd","hash":")" + hash + R"(","expectedSchemaVersion":null})").substr(0, 9),
            R"({"hash":")");
  EXPECT_EQ(ok("journal_blob_get", R"({"ns":"cmd","hash":"00"})"), "null");
  // A negative limit is refused while the arguments are read, whereas 0 is valid and gives an
  // empty list.
  EXPECT_EQ(fails("journal_recent", R"({"ns":"cmd","limit":-1})"),
            "invalid args `limit` for command `journal_recent`: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(ok("journal_recent", R"({"ns":"cmd","limit":0})"), "[]");
  EXPECT_EQ(fails("journal_close", R"({"ns":"cmd","id":"e1","status":"open"})"),
            "journal_close: 'open' is not a terminal status");
  EXPECT_EQ(ok("journal_close", R"({"ns":"cmd","id":"e1","status":"suspended"})"), "null");
  // e1 is the only entry opened in this namespace, and a suspended entry no longer counts as open.
  EXPECT_EQ(ok("journal_list_open", R"({"ns":"cmd"})"), "[]");
}

}  // namespace
}  // namespace halm::journal::database
