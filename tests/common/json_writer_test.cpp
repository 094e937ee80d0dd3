/*
 * Fixes the exact text of the streaming JSON writer, in compact and pretty layout, and of the
 * helpers built around it. Writers append to a caller's string in call order; nested writers come
 * from their parent and close their bracket when they are destroyed, so scopes in these tests
 * decide where closers land. The pretty output is also parsed and written again from the value
 * tree, which keeps the two writers in step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/wire.h"

using namespace halm::wire;

namespace {

// The defaults pick values whose text is easy to get wrong: 0.1f must not show the digits it gains
// when widened to double, 75.0 keeps its ".0", and UINT64_MAX does not fit a signed 64-bit
// integer.
struct Snapshot {
  std::string ws_id = "w";
  std::int64_t revision = 3;
  bool deleted = false;
  std::optional<std::string> last_effect_id;
  float score = 0.1f;
  double width_pt = 75.0;
  std::uint64_t big = UINT64_MAX;
};

// Leaves the object open, so the caller chooses whether the destructor or end() closes it.
void write_snapshot(ObjectWriter& w, const Snapshot& s) {
  w.field("ws_id", s.ws_id)
      .field("revision", s.revision)
      .field("deleted", s.deleted)
      .field("last_effect_id", s.last_effect_id)
      .field("score", s.score)
      .field("width_pt", s.width_pt)
      .field("big", s.big);
}

}  // namespace

TEST(JsonWriter, FieldsInCallOrderWithExactForms) {
  std::string out;
  {
    // Here the closing brace comes from the destructor, so out is complete only after this scope;
    // the second half below calls end() instead and reads out while the writer still exists.
    ObjectWriter w(out);
    write_snapshot(w, Snapshot{});
  }
  EXPECT_EQ(out, R"({"ws_id":"w","revision":3,"deleted":false,"last_effect_id":null,"score":0.1,"width_pt":75.0,)"
                 R"("big":18446744073709551615})");

  Snapshot s;
  s.last_effect_id = "e\u0001";
  // JSON has no infinity or NaN, so both must come out as null and keep their member.
  s.width_pt = std::numeric_limits<double>::infinity();
  s.score = std::nanf("");
  out.clear();
  ObjectWriter w(out);
  write_snapshot(w, s);
  w.end();
  EXPECT_EQ(out, R"({"ws_id":"w","revision":3,"deleted":false,"last_effect_id":"e\u0001","score":null,)"
                 R"("width_pt":null,"big":18446744073709551615})");
}

TEST(JsonWriter, NestedRawAndOptionalMembers) {
  std::string out;
  ObjectWriter w(out);
  w.field("outcome", "refused").field_raw("snapshot", "null");
  {
    // The inner scope closes the array before the parent writes again. Locals die in reverse
    // order, so the object o writes its brace before a writes its bracket.
    auto a = w.array("ids");
    a.item("a").item(std::int64_t{-1}).item(1.5).item(std::optional<int>());
    auto o = a.object();
    o.field("k", "v");
  }
  // An empty optional drops the whole member here, whereas field() and item() write null for it.
  w.field_if("absent", std::optional<int>());
  w.field_if("present", std::optional<int>(2));
  {
    auto inner = w.object("empty");
  }
  // The callback writes the value's text straight into the output; the key and the comma before it
  // come from the writer.
  w.field_with("custom", [](std::string& buf, Layout, int) { buf += "[true]"; });
  w.end();
  EXPECT_EQ(out, R"({"outcome":"refused","snapshot":null,"ids":["a",-1,1.5,null,{"k":"v"}],"present":2,)"
                 R"("empty":{},"custom":[true]})");
}

TEST(JsonWriter, PrettyLayoutMatchesTheValueWriter) {
  std::string out;
  {
    ObjectWriter w(out, Layout::Pretty);
    w.field("version", 1).field("list", Value(Array{Value(1), Value(Object{{"a", Value(Array{})}})}));
    {
      auto sections = w.object("sections");
      auto b = sections.object("B");
      b.field("status", "ready");
    }
    // The unnamed child is destroyed at the end of its statement, which writes "[]" at once; the
    // next member can then follow.
    w.array("extras");
    w.object("empty");
    // This child stays open to the end of the scope and, declared after w, closes before it.
    auto a = w.array("context");
    a.item("x").item(2.5f);
  }
  const char* expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"list\": [\n"
      "    1,\n"
      "    {\n"
      "      \"a\": []\n"
      "    }\n"
      "  ],\n"
      "  \"sections\": {\n"
      "    \"B\": {\n"
      "      \"status\": \"ready\"\n"
      "    }\n"
      "  },\n"
      "  \"extras\": [],\n"
      "  \"empty\": {},\n"
      "  \"context\": [\n"
      "    \"x\",\n"
      "    2.5\n"
      "  ]\n"
      "}";
  EXPECT_EQ(out, expected);
  auto v = parse(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v), expected);
}

TEST(JsonWriter, ArraysOfScalars) {
  EXPECT_EQ(json_array(std::vector<std::string>{"a", "b\"c"}), R"(["a","b\"c"])");
  EXPECT_EQ(json_array(std::vector<std::int64_t>{}), "[]");
  EXPECT_EQ(json_array(std::vector<int>{1, 2}, Layout::Pretty), "[\n  1,\n  2\n]");
  EXPECT_EQ(json_array(std::vector<std::int64_t>{INT64_MIN, -1, 0, INT64_MAX}),
            "[-9223372036854775808,-1,0,9223372036854775807]");
  // Bytes must come out as numbers, not as characters.
  EXPECT_EQ(json_array(std::vector<std::uint8_t>{0, 255}), "[0,255]");
}

TEST(JsonWriter, SortedKeysAtEveryDepth) {
  // Keys sort by byte value, so "B" (0x42) comes before "bytes" (0x62). Objects inside arrays are
  // sorted too, while array elements keep their order.
  auto v = parse(R"({"name":"n","bytes":2,"ref":{"schemaVersion":1,"hash":"h","bytes":3},"list":[{"b":1,"a":2}],
                    "bytes":5,"B":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact_sorted(*v),
            R"({"B":0,"bytes":5,"list":[{"a":2,"b":1}],"name":"n","ref":{"bytes":3,"hash":"h","schemaVersion":1}})");
}

TEST(JsonWriter, ObjectAndArrayConveniences) {
  struct Row {
    std::string name;
    std::optional<std::uint64_t> mtime;
  };
  const std::vector<Row> rows = {{"a\"b", 7}, {"c", std::nullopt}};
  auto fill = [](ObjectWriter& o, const Row& r) { o.field("name", r.name).field("modified_ms", r.mtime); };
  // json_array_of takes either kind of callable: fill writes members into an object opened for it,
  // while text_of returns a finished object as text. Both must give the same array.
  auto text_of = [&](const Row& r) { return json_object([&](ObjectWriter& o) { fill(o, r); }); };

  EXPECT_EQ(text_of(rows[0]), R"({"name":"a\"b","modified_ms":7})");
  EXPECT_EQ(json_object([](ObjectWriter&) {}), "{}");
  const std::string want = R"([{"name":"a\"b","modified_ms":7},{"name":"c","modified_ms":null}])";
  EXPECT_EQ(json_array_of(rows, fill), want);
  EXPECT_EQ(json_array_of(rows, text_of), want);  // a record writer's text, copied
  EXPECT_EQ(json_array_of(std::vector<Row>{}, fill), "[]");
  EXPECT_EQ(json_array_of(rows, fill, Layout::Pretty),
            "[\n  {\n    \"name\": \"a\\\"b\",\n    \"modified_ms\": 7\n  },\n  {\n    \"name\": \"c\",\n    \"modified_ms\": null\n  }\n]");
}
