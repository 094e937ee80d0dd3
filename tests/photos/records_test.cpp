// Reader tables for NewPhoto and ListFilter, and the writers' exact forms.
#include <gtest/gtest.h>

#include "common/wire.h"
#include "photos/records.h"

namespace halm::photos {
namespace {

// Feeds JSON text to the two readers and compares the result or the exact error message, then
// checks the writers' output byte for byte. np and lf parse first and mark bad JSON as the test's
// own mistake, so a typing slip in a table cannot pass for a reader's refusal. Each table runs
// through a loop that takes an empty error as acceptance. The filter test also ties reader and
// writer together by writing out what was read.
std::expected<NewPhoto, std::string> np(std::string_view json) {
  auto v = wire::parse(json);
  if (!v) return std::unexpected("bad test json: " + v.error().message);
  return read_new_photo(*v);
}
std::expected<ListFilter, std::string> lf(std::string_view json) {
  auto v = wire::parse(json);
  if (!v) return std::unexpected("bad test json: " + v.error().message);
  return read_list_filter(*v);
}

// A record may come as an object in any key order or as an array in field order. Unknown keys are
// skipped, and the five nullable fields may be null or left out of an object. When two fields are
// missing, the earlier in field order is named: without abspath and mtime the error is about
// abspath.
TEST(Records, NewPhotoReaderTable) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  // The i64 range is tried at both ends: 9223372036854775808 is one too many, while
  // -9223372036854775808 is the lowest value and passes. An array of 9 is reported as short of 10
  // elements, one of 11 as having too many.
  const std::vector<Case> cases = {
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":1,"size_bytes":2})", ""},
      {R"({"size_bytes":2,"mtime":1,"abspath":"/w/a","relpath":"a","watched_dir":"/w","extra":{"x":[1,2]}})", ""},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":1,"size_bytes":2,"width":null,"height":null,
           "exif_date":null,"phash":null,"thumb_path":null})", ""},
      {R"(["/w","a","/w/a",1,2,null,null,null,null,null])", ""},
      {R"(["/w","a","/w/a",1,2,3,4,5,[0,255],"t"])", ""},
      {R"({"watched_dir":"/w","relpath":"a","size_bytes":2})", "missing field `abspath`"},
      {R"({"relpath":"a","abspath":"/w/a","mtime":1,"size_bytes":2})", "missing field `watched_dir`"},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":1})", "missing field `size_bytes`"},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":1,"size_bytes":2,"mtime":3})",
       "duplicate field `mtime`"},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":1.5,"size_bytes":2})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":9223372036854775808,"size_bytes":2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":-9223372036854775808,"size_bytes":2})", ""},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":"1","size_bytes":2})",
       "invalid type: string \"1\", expected i64"},
      {R"({"watched_dir":null,"relpath":"a","abspath":"/w/a","mtime":1,"size_bytes":2})",
       "invalid type: null, expected a string"},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":1,"size_bytes":2,"phash":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":1,"size_bytes":2,"phash":"ab"})",
       "invalid type: string \"ab\", expected a sequence"},
      {R"({"watched_dir":"/w","relpath":"a","abspath":"/w/a","mtime":1,"size_bytes":2,"thumb_path":7})",
       "invalid type: integer `7`, expected a string"},
      {R"(["/w","a","/w/a",1,2,null,null,null,null])", "invalid length 9, expected struct NewPhoto with 10 elements"},
      {R"(["/w","a","/w/a",1,2,null,null,null,null,null,null])", "invalid length 11, expected fewer elements in array"},
      {R"("photo")", "invalid type: string \"photo\", expected struct NewPhoto"},
      {R"(null)", "invalid type: null, expected struct NewPhoto"},
  };
  for (const auto& c : cases) {
    auto r = np(c.json);
    // The first character is the terminator when the text is empty, which makes the condition
    // false and expects success.
    if (*c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    }
  }
  // Values that differ by place would show a shifted field: the eighth, 5, must be exif_date, the
  // ninth phash and the tenth thumb_path.
  auto full = np(R"(["/w","a","/w/a",1,2,3,4,5,[0,255],"t"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->phash, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(full->thumb_path, "t");
  EXPECT_EQ(full->exif_date, 5);
}

// Every filter field is optional in an object, so {} is accepted, but an array must carry all
// seven places, so [] fails with length 0.
TEST(Records, ListFilterReaderTable) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A repeated key is refused even when the second value is null or another key stands between.
  // 1e3 is a whole number but written as a float, so it is refused and shown as 1000.0.
  const std::vector<Case> cases = {
      {"{}", ""},
      {"[null,null,null,null,null,null,null]", ""},
      {R"({"date_from":1,"date_to":2,"by_exif_date":false,"sort":"name","search":"x","limit":3,"offset":4})", ""},
      {R"([1,2,true,"exif","beach",10,20])", ""},
      {R"({"unknown":[1,{"deep":true}],"limit":5})", ""},
      {"[1.5,null,null,null,null,null,null]", "invalid type: floating point `1.5`, expected i64"},
      {"[null,null,null,null,null,null]", "invalid length 6, expected struct ListFilter with 7 elements"},
      {"[]", "invalid length 0, expected struct ListFilter with 7 elements"},
      {"[null,null,null,null,null,null,null,null]", "invalid length 8, expected fewer elements in array"},
      {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
      {R"({"sort":"name","offset":1,"sort":null})", "duplicate field `sort`"},
      {R"({"by_exif_date":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"sort":1})", "invalid type: integer `1`, expected a string"},
      {R"({"limit":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"offset":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i64"},
      {"true", "invalid type: boolean `true`, expected struct ListFilter"},
      {"7", "invalid type: integer `7`, expected struct ListFilter"},
  };
  for (const auto& c : cases) {
    auto r = lf(c.json);
    if (*c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    }
  }
  auto all_null = lf("[null,null,null,null,null,null,null]");
  ASSERT_TRUE(all_null);
  // Compares the written forms, so an array of nulls must read as a default filter.
  EXPECT_EQ(serialize_list_filter(*all_null), serialize_list_filter(ListFilter{}));
  auto f = lf(R"([1,2,true,"exif","be\"ach",10,20])");
  ASSERT_TRUE(f);
  // The quote in the search text is unescaped on reading and must be escaped again here.
  EXPECT_EQ(serialize_list_filter(*f),
            R"({"date_from":1,"date_to":2,"by_exif_date":true,"sort":"exif","search":"be\"ach","limit":10,"offset":20})");
  EXPECT_EQ(serialize_list_filter(ListFilter{}),
            R"({"date_from":null,"date_to":null,"by_exif_date":null,"sort":null,"search":null,"limit":null,"offset":null})");
}

TEST(Records, PhotoWritersKeepEveryKeyInOrder) {
  PhotoRow p;
  p.id = 7;
  p.watched_dir = "C:\\pics";
  p.relpath = "a\"b.jpg";
  p.abspath = "/x/\n";
  // Zero and -1 must be written as numbers; only absent values become null.
  p.mtime = -1;
  p.size_bytes = 0;
  p.added_at = 9;
  EXPECT_EQ(serialize_photo(p),
            R"({"id":7,"watched_dir":"C:\\pics","relpath":"a\"b.jpg","abspath":"/x/\n","mtime":-1,"size_bytes":0,)"
            R"("width":null,"height":null,"exif_date":null,"thumb_path":null,"added_at":9,"phash":null})");
  p.width = 1;
  p.height = 2;
  p.exif_date = 3;
  p.thumb_path = "t";
  // Values above 127 show that the bytes are written as unsigned numbers.
  p.phash = std::vector<std::uint8_t>{0, 128, 255};
  EXPECT_EQ(serialize_photo(p),
            R"({"id":7,"watched_dir":"C:\\pics","relpath":"a\"b.jpg","abspath":"/x/\n","mtime":-1,"size_bytes":0,)"
            R"("width":1,"height":2,"exif_date":3,"thumb_path":"t","added_at":9,"phash":[0,128,255]})");
  EXPECT_EQ(ipc_json_opt_photo(std::nullopt), "null");
  EXPECT_EQ(ipc_json_photo_list({}), "[]");
  // 3 before 1: ids keep the order given and are not sorted.
  EXPECT_EQ(ipc_json_ids({3, 1}), "[3,1]");
}

}  // namespace
}  // namespace halm::photos
