/*
 * Fixes the exact behaviour of the project state's JSON readers and writers. Text from a file goes
 * through project_state_from_json, whose messages carry a line and column; a value already parsed
 * goes through project_state_from_value, whose messages carry none and differ in places. Both fill
 * the same record, which the compact and pretty writers turn back into text. The last test adds
 * the file layer on top, where defaults, time stamps and message prefixes come in.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/wire.h"
#include "project_test_util.h"
#include "projects/paths.h"
#include "projects/state.h"

namespace halm::projects {
namespace {

using namespace testing;

// The names appear in the order the message lists them, so reordering them breaks the comparisons
// that use this text.
constexpr const char* kNine =
    "`pending`, `researching`, `drafted`, `validating`, `ready`, `stale`, `failed`, `blocked`, `disabled`";

TEST(StateReader, MessageTable) {
  struct Case {
    std::string text;
    std::string msg;
  };
  // These 44 characters leave the object open for further members. With "sections":[] appended,
  // the colon is column 55, and that is where the wrong type is reported, before the bracket is
  // consumed.
  const std::string head = R"({"version":1,"templateId":"t","updatedAt":0,)";
  // For records written as arrays, "invalid length" gives the index of the first missing element
  // that has no default, not the number supplied. A section given five elements reports 7, because
  // elements 5 and 6 can be defaulted and 7 cannot; an empty anchor reports 1. Too many elements
  // are reported as trailing characters at the first extra one. 4294967296 is one more than a u32
  // can hold.
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":1})", "missing field `templateId` at line 1 column 13"},
      {R"({"version":1,"templateId":"t","templateId":"u"})", "duplicate field `templateId` at line 1 column 42"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {"{\n  \"version\": 1,\n  \"templateId\": null\n}",
       "invalid type: null, expected a string at line 3 column 20"},
      {head + R"("sections":[]})", "invalid type: sequence, expected a map at line 1 column 55"},
      {head + R"("sections":{},"extras":null})", "invalid type: null, expected a sequence at line 1 column 71"},
      {head + R"("sections":{"a":{"status":"Ready"}}})",
       std::string("unknown variant `Ready`, expected one of ") + kNine + " at line 1 column 77"},
      {head + R"("sections":{"a":{"status":3}}})", "expected value at line 1 column 71"},
      {head + R"("sections":{"a":{"status":"ready","wordsAdded":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 101"},
      {head + R"("sections":{}} x)", "trailing characters at line 1 column 60"},
      {R"([1,"t",0])", "invalid length 3, expected struct ProjectStateJson with 8 elements at line 1 column 9"},
      {R"([1,"t",0,{},[],[],[],null,5])", "trailing characters at line 1 column 27"},
      {head + R"("sections":{"a":["pending",null,null,null,null]}})",
       "invalid length 7, expected struct SectionStateJson with 10 elements at line 1 column 91"},
      {head + R"("sections":{"a":{"status":"ready","anchor":[]}}})",
       "invalid length 1, expected struct SectionAnchor with 3 elements at line 1 column 89"},
      {head + R"("sections":{}, "rollup": 5})", "invalid type: integer `5`, expected struct RollupJson at line 1 column 70"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":1,})", "trailing comma at line 1 column 14"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = project_state_from_json(c.text);
    // Stops at the first text that is wrongly accepted, since there would be no error to compare.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.msg) << c.text;
  }
}

TEST(StateReader, DefaultsAndNormalForms) {
  // Mixes the tolerated forms: unknown members, a status written as an object with a null, nulls
  // for optional members, whole numbers for scores, and blanks after the document.
  auto r = project_state_from_json(R"({"version":7,"templateId":"t","updatedAt":5,"unknown":[1,{"x":2}],
    "sections":{"a":{"status":{"ready":null},"userOverrides":null,"rubric":null,"artifacts":["x"]},
                "B":{"status":"pending","rubric":{"completeness":1,"groundedness":0.1,"passesDeterministic":true,"missing":[]}},
                "a":{"status":"drafted"}},
    "rollup":null}   )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, 7u);
  EXPECT_EQ(r->sections.size(), 2u);
  EXPECT_EQ(r->sections["a"].status, SectionStatus::Drafted);  // a repeated id replaces the earlier one
  // Ids come out in byte order, so "B" precedes "a". The later "a" replaced the earlier one
  // entirely, so the earlier artifacts are gone rather than merged. A score read as 1 is written
  // as 1.0, and userOverrides and rollup appear as null even when unset.
  EXPECT_EQ(project_state_to_json(*r),
            R"({"version":7,"templateId":"t","updatedAt":5,"sections":{"B":{"status":"pending","rubric":{"completeness":1.0,"groundedness":0.1,"passesDeterministic":true,"missing":[]},"anchor":{"presentInSource":false},"userOverrides":null},"a":{"status":"drafted","anchor":{"presentInSource":false},"userOverrides":null}},"extras":[],"context":[],"memory":[],"rollup":null})");

  // Four elements are the shortest accepted array; the lists and the rollup after them take their
  // defaults.
  auto arr = project_state_from_json(R"([1,"t",0,{}])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(project_state_to_json(*arr),
            R"({"version":1,"templateId":"t","updatedAt":0,"sections":{},"extras":[],"context":[],"memory":[],"rollup":null})");
}

TEST(StateWriter, PrettyFormAndEscapes) {
  ProjectStateJson s;
  s.template_id = "t\x01/\xC3\xA9";
  s.updated_at = 9;
  SectionStateJson sec;
  sec.sources = {"https://a"};
  // The inner override is present but has nothing set, so it must appear as {} and not vanish.
  sec.user_overrides = UserOverrides{true, RubricOverride{}};
  // The unset third member is left out of the text between message and retryable.
  sec.last_error = SectionError{3, "boom", std::nullopt, true};
  s.sections["x"] = sec;
  // The writer copies the rollup as given: it says one ready section although "x" is still
  // pending, and the output keeps that count.
  s.rollup = RollupJson{1, 0, 0, 0, 0, 1, OverallStatus::Ready};
  const std::string expected = R"({
  "version": 1,
  "templateId": "t\u0001/é",
  "updatedAt": 9,
  "sections": {
    "x": {
      "status": "pending",
      "anchor": {
        "presentInSource": false
      },
      "sources": [
        "https://a"
      ],
      "lastError": {
        "ts": 3,
        "message": "boom",
        "retryable": true
      },
      "userOverrides": {
        "disabled": true,
        "rubricOverride": {}
      }
    }
  },
  "extras": [],
  "context": [],
  "memory": [],
  "rollup": {
    "ready": 1,
    "partial": 0,
    "pending": 0,
    "blocked": 0,
    "failed": 0,
    "total": 1,
    "overallStatus": "ready"
  }
})";
  EXPECT_EQ(project_state_to_pretty_json(s), expected);
  // Reading the expected text must give an equal record, so nothing left out of the text is lost.
  auto back = project_state_from_json(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(Float32Format, Table) {
  // The shortest digits that read back to the same float are expected, with ".0" added to whole
  // numbers. Plain notation reaches up to 1e12 and down to 1e-6 in these rows; 1e13 and 1e-7
  // switch to an exponent. Negative zero keeps its sign.
  const std::pair<float, const char*> cases[] = {
      {0.75f, "0.75"}, {1.0f, "1.0"},       {0.1f, "0.1"},         {0.0f, "0.0"},        {-0.0f, "-0.0"},
      {-2.5f, "-2.5"}, {1e16f, "1e16"},     {1e13f, "1e13"},       {1e12f, "1000000000000.0"},
      {123456.7f, "123456.7"}, {1.5e-7f, "1.5e-7"}, {0.00001f, "0.00001"}, {1e-6f, "0.000001"},
      {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e38"}, {16777216.0f, "16777216.0"}, {0.3f, "0.3"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(wire::format_f32(f), text) << text;
  // JSON has no infinity, so null is written instead.
  EXPECT_EQ(wire::format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(StateReader, ScoresBeyondFloat32AreRefused) {
  // 1e300 fits a double but not a float, whose largest value is about 3.4e38. It is refused at its
  // last character rather than turned into infinity.
  auto r = project_state_from_json(
      R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"a":{"status":"ready","rubric":{"completeness":1e300,"groundedness":0,"passesDeterministic":true,"missing":[]}}}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid value: floating point `1e300`, expected f32 at line 1 column 108");
}

TEST(StateFromPage, DiffersFromTheFileReader) {
  // Parses first and converts after, so the converter sees a finished value and has no text
  // position to report.
  auto page = [](std::string_view json) {
    auto v = wire::parse(json);
    EXPECT_TRUE(v) << json;
    return project_state_from_value(*v);
  };
  EXPECT_EQ(page(R"({"templateId":"t","version":1,"sections":{}})").error(), "missing field `updatedAt`");
  // The text reader calls the same nine elements trailing characters; here the whole length is
  // known and is named.
  EXPECT_EQ(page(R"([1,"t",0,{},[],[],[],null,5])").error(), "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(page(R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"a":{"status":3}}})").error(),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(page(R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"a":{"status":{}}}})").error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(page("[]").error(), "invalid length 0, expected struct ProjectStateJson with 8 elements");
  EXPECT_EQ(page("5").error(), "invalid type: integer `5`, expected struct ProjectStateJson");
  // Members are examined in name order: "sections" fails before "version".
  EXPECT_EQ(page(R"({"version":"x","templateId":"t","updatedAt":0,"sections":[]})").error(),
            "invalid type: sequence, expected a map");
  // Section ids too: of two bad sections the smaller id is reported, wherever it stands.
  EXPECT_EQ(page(R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"b":{"status":3},"a":{"status":"x"}}})")
                .error(),
            std::string("unknown variant `x`, expected one of ") + kNine);
  auto ok = page(R"([1,"t",0,{"a":{"status":"ready","extra":1}}])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->sections["a"].status, SectionStatus::Ready);
}

TEST(StateFile, FreshStateReadAndWriteStampsTime) {
  TempDir t;
  fs::path folder = t.path();
  // An empty object lacks the fields a project needs, yet the state can still be read: this reader
  // does not judge project.json.
  write_file(folder / ".halm" / "project.json", "{}");
  auto fresh = read_state_file(folder);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->version, 1u);
  EXPECT_EQ(fresh->template_id, "");
  EXPECT_GT(fresh->updated_at, 0);
  // Reading a missing state makes up a fresh record in memory and must not create the file.
  EXPECT_FALSE(fs::exists(folder / ".halm" / "state.json"));

  ProjectStateJson s;
  // The version is stored as given, while the zero time is replaced on writing.
  s.version = 7;
  s.updated_at = 0;
  ASSERT_TRUE(write_state_file(folder, s));
  std::string text = read_file(folder / ".halm" / "state.json");
  EXPECT_EQ(text.back(), '}');
  auto back = read_state_file(folder);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 7u);
  EXPECT_GT(back->updated_at, 0);
  EXPECT_EQ(s.updated_at, 0);  // the caller's record is left as it was

  // Text after a whole record is refused; a fault of the record itself is met first.
  write_file(folder / ".halm" / "state.json", text + " x");
  // The closing brace stands alone on the last line, so after it and the blank the stray x is at
  // column 3. Counting newlines and adding one gives that line's number.
  EXPECT_EQ(read_state_file(folder).error(),
            "parse state.json: trailing characters at line " +
                std::to_string(std::count(text.begin(), text.end(), '\n') + 1) + " column 3");
  write_file(folder / ".halm" / "state.json", "{} x");
  EXPECT_EQ(read_state_file(folder).error(), "parse state.json: missing field `version` at line 1 column 2");
  write_file(folder / ".halm" / "state.json", "\xff");
  EXPECT_EQ(read_state_file(folder).error(), "read state.json: stream did not contain valid UTF-8");
  // The file has to go first, because the directory made next takes the same name. A directory in
  // that place does not make reading fail.
  fs::remove(folder / ".halm" / "state.json");
  fs::create_directory(folder / ".halm" / "state.json");
  EXPECT_TRUE(read_state_file(folder));
}

}  // namespace
}  // namespace halm::projects
