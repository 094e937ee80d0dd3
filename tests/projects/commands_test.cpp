// The project commands driven through the dispatcher: argument faults, the
// answers' exact JSON, and the refusals that guard the project folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "app/command.h"
#include "app/platform_dirs.h"
#include "common/wire.h"
#include "project_test_util.h"
#include "projects/project.h"
#include "support/command_harness.h"

namespace halm::projects {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Local copy of the harness answer with a defaulted equality, so one EXPECT_EQ checks the success
// flag and the whole text together. The helpers below fill it by position, so the flag must stay
// the first field.
struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Answer. Without it a failed comparison would print the struct as raw bytes instead of the
// answer's text.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.text; }

// ok and err build expected values. For a success the text is the exact JSON, so a command with
// nothing to return is expected as ok("null"); for a failure it is the bare message, not
// JSON-quoted.
Answer ok(std::string text) { return {true, std::move(text)}; }
Answer err(std::string text) { return {false, std::move(text)}; }

// The answer in a form that compares whole, for table checks.
Answer compared(halm::testing::Answer a) { return {a.ok, std::move(a.text)}; }

// The arguments are JSON source text passed on as written, so a test can send malformed shapes and
// wrong types that a typed helper would not let it express.
Answer call(const std::string& name, const std::string& args_json) {
  return compared(halm::testing::call_command(name, args_json));
}

// A call whose arguments come as a bytes payload instead of JSON.
Answer call_with_bytes(const std::string& name, cmd::Bytes payload) {
  // The "{}" only satisfies make_call; the next line replaces the arguments with the payload
  // before dispatch.
  auto c = halm::testing::make_call(name, "{}");
  c.args = std::move(payload);
  return compared(halm::testing::call_command(std::move(c)));
}

// Returns the value quoted and escaped, ready to splice into JSON text, so callers add no quotes
// of their own. Pass a std::string or an fs::path: a bare string literal converts equally well to
// both and the call would be ambiguous.
std::string q(const std::string& s) { return wire::json_string(s); }
std::string q(const fs::path& p) { return wire::json_string(p.string()); }

// One section is written as an object and the other as a positional array, so both accepted forms
// go through one create call. They are listed b first but numbered 1 and 0; the expected answers
// below list a first. Changing ids, titles or orders here means changing the expected sections
// text too.
const std::string kSpec =
    R"({"templateId":"memo","templateYaml":"id: memo\n","projectName":"Tea","projectId":"p-9",)"
    R"("templateRef":"builtin:memo","sections":[{"id":"b","title":"Body","order":1},["a","Intro",0]],)"
    R"("brief":null})";

// Checks the command table itself without running a command. It covers just the names listed here,
// so a newly registered command goes unnoticed until it is added to the list for its mode.
TEST(ProjectCommands, EveryCommandHasItsBodyAndMode) {
  // A command that changes mode has to move between these two lists, since each list is checked
  // against one fixed mode.
  const char* const sync[] = {"project_file_delete", "project_file_exists", "project_file_read", "project_file_write",
                              "project_projects_root"};
  const char* const async[] = {
      "latex_status", "pandoc_import_bytes", "pandoc_run", "pandoc_status", "project_create", "project_delete_file",
      "project_delete_folder", "project_diff_runs", "project_dir_exists", "project_find_root", "project_git_commit",
      "project_git_init", "project_git_list_run_tags", "project_git_list_tags", "project_git_log",
      "project_git_restore", "project_git_tag", "project_git_tag_run_end", "project_history_append",
      "project_history_read_recent", "project_list_dir", "project_open", "project_read_file", "project_read_file_at",
      "project_read_file_bytes", "project_read_source", "project_read_state", "project_read_template",
      "project_scan_root", "project_show_in_folder", "project_template_list", "project_template_read",
      "project_template_save", "project_write_file", "project_write_file_bytes", "project_write_source",
      "project_write_state", "typst_status"};
  for (const char* name : sync) {
    const auto* e = cmd::find_command(name);
    // ASSERT rather than EXPECT, because the next line dereferences the entry; a missing command
    // ends the test here with its name printed.
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->mode, cmd::Mode::Sync) << name;
    EXPECT_TRUE(cmd::has_body(name)) << name;
  }
  for (const char* name : async) {
    const auto* e = cmd::find_command(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->mode, cmd::Mode::Async) << name;
    EXPECT_TRUE(cmd::has_body(name)) << name;
  }
}

// Arguments are taken in declared order: with the keys before it present, each
// key in turn is the one reported missing, and the body never runs.
TEST(ProjectCommands, ArgumentsAreTakenInDeclaredOrder) {
  // One well-formed JSON value per argument type. They must decode cleanly, or a call would fail
  // on the value of an earlier key instead of on the missing one.
  const std::string text = R"("x")", list = R"(["x"])", bytes = "[1]", size = "1";
  const std::string state = R"({"version":1,"templateId":"t","updatedAt":0,"sections":{}})";
  const std::string spec = R"(["t","y","n","i","r",[]])";
  // The inner list is a vector, not a map, because its sequence is what is being tested: it has to
  // match the order in which the command takes its arguments.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> table = {
      {"project_dir_exists", {{"folderPath", text}}},
      {"project_find_root", {{"anyPath", text}}},
      {"project_scan_root", {{"rootPath", text}}},
      {"project_delete_folder", {{"folderPath", text}}},
      {"project_show_in_folder", {{"folderPath", text}}},
      {"project_create", {{"folderPath", text}, {"spec", spec}}},
      {"project_open", {{"folderPath", text}}},
      {"project_read_state", {{"folderPath", text}}},
      {"project_write_state", {{"folderPath", text}, {"state", state}}},
      {"project_read_file", {{"folderPath", text}, {"relativePath", text}}},
      {"project_write_file", {{"folderPath", text}, {"relativePath", text}, {"content", text}}},
      {"project_read_file_bytes", {{"folderPath", text}, {"relativePath", text}}},
      {"project_write_file_bytes", {{"folderPath", text}, {"relativePath", text}, {"bytes", bytes}}},
      {"project_delete_file", {{"folderPath", text}, {"relativePath", text}}},
      {"project_list_dir", {{"folderPath", text}, {"subdir", text}}},
      {"project_read_source", {{"folderPath", text}}},
      {"project_write_source", {{"folderPath", text}, {"markdown", text}}},
      {"project_read_template", {{"folderPath", text}}},
      {"project_history_append", {{"folderPath", text}, {"eventJson", text}}},
      {"project_history_read_recent", {{"folderPath", text}, {"limit", size}}},
      {"project_template_save", {{"projectsRoot", text}, {"name", text}, {"yaml", text}}},
      {"project_template_read", {{"projectsRoot", text}, {"name", text}}},
      {"project_template_list", {{"projectsRoot", text}}},
      {"project_file_write", {{"docId", text}, {"fileId", text}, {"ext", text}, {"bytes", bytes}}},
      {"project_file_read", {{"docId", text}, {"fileId", text}, {"ext", text}}},
      {"project_file_exists", {{"docId", text}, {"fileId", text}, {"ext", text}}},
      {"project_file_delete", {{"docId", text}, {"fileId", text}, {"ext", text}}},
      {"project_git_init", {{"folderPath", text}}},
      {"project_git_commit", {{"folderPath", text}, {"message", text}}},
      {"project_git_restore", {{"folderPath", text}, {"targetOid", text}}},
      {"project_git_log", {{"folderPath", text}, {"limit", size}}},
      {"project_read_file_at", {{"folderPath", text}, {"oid", text}, {"relativePath", text}}},
      {"project_git_tag_run_end", {{"folderPath", text}}},
      {"project_git_list_run_tags", {{"folderPath", text}}},
      {"project_git_tag", {{"folderPath", text}, {"targetOid", text}, {"name", text}}},
      {"project_git_list_tags", {{"folderPath", text}}},
      {"project_diff_runs", {{"folderPath", text}, {"fromOid", text}, {"toOid", text}}},
      {"pandoc_import_bytes", {{"contentBase64", text}, {"ext", text}}},
      {"pandoc_run", {{"folderPath", text}, {"inputRelative", text}, {"outputRelative", text}, {"pandocArgs", list}}},
  };
  // Each pass sends the keys gathered so far and expects the next one to be named. For
  // project_read_file the first call sends {} and reports folderPath, the second sends
  // {"folderPath":"x"} and reports relativePath.
  for (const auto& [name, keys] : table) {
    std::string given;
    for (const auto& [key, value] : keys) {
      EXPECT_EQ(call(name, "{" + given + "}"),
                err("invalid args `" + key + "` for command `" + name + "`: command " + name +
                    " missing required key " + key))
          << name;
      // The key joins the arguments only after its own absence was checked. The last pair of a row
      // is therefore added but never sent, which is why no call in this loop is ever complete.
      given += (given.empty() ? "" : ",") + q(key) + ":" + value;
    }
  }
}

// Covers values that are present but wrong, next to a few missing keys. The messages are compared
// whole, so wording, backticks and number formatting are all part of what callers can rely on.
TEST(ProjectCommands, ArgumentFaults) {
  TempDir t;
  // This folder is deliberately never created; the check at the end of the test uses its absence
  // to show that no refused create call touched the disk.
  const std::string folder = q(t.path() / "p");
  // Left open after the sections key, so what is appended must supply the sections value and also
  // the brace that closes the state object.
  const std::string state_head = R"({"version":1,"templateId":"t","updatedAt":0,"sections":)";
  // 1e300 is a valid JSON number and fits a double, but lies far beyond the largest 32-bit float,
  // about 3.4e38. It must be refused rather than stored as infinity.
  const std::string bad_rubric = state_head +
                                 R"({"a":{"status":"ready","rubric":{"completeness":1e300,"groundedness":0,)" +
                                 R"("passesDeterministic":true,"missing":[]}}}})";
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  // The positional spec rows mark the limits of the array form: five elements stop short of the
  // sections list, ten are more than the nine fields, and six are enough to get as far as the -1
  // inside a section. Numbers are held to their type's range, so 256 fails as a byte and -1 as a
  // count.
  const Case cases[] = {
      {"project_open", "{}",
       "invalid args `folderPath` for command `project_open`: command project_open missing required key folderPath"},
      {"project_open", R"({"folderPath":5})",
       "invalid args `folderPath` for command `project_open`: invalid type: integer `5`, expected a string"},
      {"project_create", R"({"folderPath":)" + folder + "}",
       "invalid args `spec` for command `project_create`: command project_create missing required key spec"},
      {"project_create", R"({"folderPath":)" + folder + R"(,"spec":null})",
       "invalid args `spec` for command `project_create`: invalid type: null, expected struct BootstrapSpec"},
      {"project_create", R"({"folderPath":)" + folder + R"(,"spec":{"projectId":"x"}})",
       "invalid args `spec` for command `project_create`: missing field `templateId`"},
      {"project_create", R"({"folderPath":)" + folder + R"(,"spec":["t","y","n","i","r"]})",
       "invalid args `spec` for command `project_create`: invalid length 5, expected struct BootstrapSpec with 9 "
       "elements"},
      {"project_create",
       R"({"folderPath":)" + folder + R"(,"spec":["t","y","n","i","r",[["a","A",-1]]]})",
       "invalid args `spec` for command `project_create`: invalid value: integer `-1`, expected u32"},
      {"project_create", R"({"folderPath":)" + folder + R"(,"spec":["t","y","n","i","r",[],null,null,null,1]})",
       "invalid args `spec` for command `project_create`: invalid length 10, expected fewer elements in array"},
      {"project_git_log", R"({"folderPath":)" + folder + R"(,"limit":-1})",
       "invalid args `limit` for command `project_git_log`: invalid value: integer `-1`, expected usize"},
      {"project_git_log", R"({"folderPath":)" + folder + "}",
       "invalid args `limit` for command `project_git_log`: command project_git_log missing required key limit"},
      {"project_write_file_bytes", R"({"folderPath":)" + folder + R"(,"relativePath":"x","bytes":[1,256]})",
       "invalid args `bytes` for command `project_write_file_bytes`: invalid value: integer `256`, expected u8"},
      {"project_file_write", R"({"docId":"d","fileId":"f","ext":"png","bytes":"abc"})",
       "invalid args `bytes` for command `project_file_write`: invalid type: string \"abc\", expected a sequence"},
      {"project_write_state", R"({"folderPath":)" + folder + R"(,"state":{"version":1,"templateId":"t","updatedAt":0}})",
       "invalid args `state` for command `project_write_state`: missing field `sections`"},
      {"project_write_state", R"({"folderPath":)" + folder + R"(,"state":)" + bad_rubric + "}",
       "invalid args `state` for command `project_write_state`: invalid value: floating point `1e300`, expected f32"},
      {"pandoc_run", R"({"folderPath":)" + folder + R"(,"inputRelative":"a","outputRelative":"b","pandocArgs":"-s"})",
       "invalid args `pandocArgs` for command `pandoc_run`: invalid type: string \"-s\", expected a sequence"},
  };
  // EXPECT keeps the loop going after a mismatch, and the streamed name and arguments tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), err(c.error)) << c.name << " " << c.args;

  // A bytes payload has no keys at all, so the fault is reported against the first declared
  // argument, with its own wording instead of the missing-key one.
  cmd::Bytes payload;
  payload.data = {1, 2, 3};
  EXPECT_EQ(call_with_bytes("project_open", payload),
            err("invalid args `folderPath` for command `project_open`: command project_open expected a value for key "
                "folderPath but the IPC call used a bytes payload"));
  // Faults in the arguments stop the call before anything is made.
  EXPECT_FALSE(fs::exists(t.path() / "p"));
}

// One project carried through its life. Every step builds on the files, commits and tags left by
// the ones before, so steps cannot be reordered or dropped on their own.
TEST(ProjectCommands, CreateOpenEditCommitAndTagARun) {
  TempDir t;
  const fs::path folder = t.path() / "tea";
  auto created = call("project_create", R"({"folderPath":)" + q(folder) + R"(,"spec":)" + kSpec + "}");
  ASSERT_TRUE(created.ok) << created.text;
  auto made = wire::parse(created.text);
  ASSERT_TRUE(made);
  // The creation time comes from the clock, so it is taken from the answer and put back into the
  // expected text. Using it for createdAt and both updatedAt fields also requires all three to
  // carry the same stamp.
  const std::string at = std::to_string(std::get<std::int64_t>(made->find("createdAt")->v));
  // Shared tail of the expected state. It ends with the brace that closes the state object, so the
  // create and open answers add one more brace for the outer object while the read_state answer
  // adds none.
  const std::string sections =
      R"("sections":{"a":{"status":"pending","anchor":{"presentInSource":true,"headingText":"Intro"},)"
      R"("userOverrides":null},"b":{"status":"pending","anchor":{"presentInSource":true,"headingText":"Body"},)"
      R"("userOverrides":null}},"extras":[],"context":[],"memory":[],)"
      R"("rollup":{"ready":0,"partial":0,"pending":2,"blocked":0,"failed":0,"total":2,"overallStatus":"pending"}})";
  EXPECT_EQ(created.text, "{\"folderPath\":" + q(folder) +
                              R"(,"id":"p-9","name":"Tea","templateRef":"builtin:memo","createdAt":)" + at +
                              R"(,"updatedAt":)" + at + R"(,"sourcePath":"source.md","templateYaml":"id: memo\n",)" +
                              R"("state":{"version":1,"templateId":"memo","updatedAt":)" + at + "," + sections + "}");
  // Repeating the same create must be refused instead of overwriting the project. The path appears
  // here as plain text, unlike the JSON-quoted one in the successful answer.
  EXPECT_EQ(call("project_create", R"({"folderPath":)" + q(folder) + R"(,"spec":)" + kSpec + "}"),
            err("already a Halm project: " + folder.string()));

  // Opening reports the state file's own stamp, written when it was saved.
  auto opened = call("project_open", R"({"folderPath":)" + q(folder) + "}");
  ASSERT_TRUE(opened.ok) << opened.text;
  auto state_on_disk = project_state_from_json(read_file(folder / ".halm" / "state.json"));
  ASSERT_TRUE(state_on_disk);
  // Both updatedAt fields are expected to follow the state file, while createdAt must still equal
  // the value from the create call. The test does not assume that the two stamps are the same.
  const std::string stamped = std::to_string(state_on_disk->updated_at);
  EXPECT_EQ(opened.text, "{\"folderPath\":" + q(folder) +
                             R"(,"id":"p-9","name":"Tea","templateRef":"builtin:memo","createdAt":)" + at +
                             R"(,"updatedAt":)" + stamped +
                             R"(,"sourcePath":"source.md","templateYaml":"id: memo\n",)" +
                             R"("state":{"version":1,"templateId":"memo","updatedAt":)" + stamped + "," + sections +
                             "}");
  EXPECT_EQ(call("project_read_state", R"({"folderPath":)" + q(folder) + "}"),
            ok(R"({"version":1,"templateId":"memo","updatedAt":)" + stamped + "," + sections));

  // An object left open on purpose: each use below adds its further arguments, if it has some, and
  // then the closing brace.
  const std::string file = R"({"folderPath":)" + q(folder) + R"(,"relativePath":"notes/a.md")";
  EXPECT_EQ(call("project_write_file", file + R"(,"content":"h\u00e9\n"})"), ok("null"));
  EXPECT_EQ(read_file(folder / "notes" / "a.md"), "h\xC3\xA9\n");
  EXPECT_EQ(call("project_read_file", file + "}"), ok("\"h\xC3\xA9\\n\""));
  EXPECT_EQ(call("project_read_file_bytes", file + "}"), ok("[104,195,169,10]"));
  // Byte 255 can never occur in UTF-8. The byte write accepts it, while the text read has to fail
  // instead of returning altered content.
  EXPECT_EQ(call("project_write_file_bytes", file + R"(,"bytes":[255]})"), ok("null"));
  EXPECT_EQ(call("project_read_file", file + "}"), err("read notes/a.md: stream did not contain valid UTF-8"));
  // Puts readable text back before the commit. It has no final newline, so the output of git show
  // can be compared below without trimming.
  EXPECT_EQ(call("project_write_file", file + R"(,"content":"notes"})"), ok("null"));

  auto commit = call("project_git_commit", R"({"folderPath":)" + q(folder) + R"(,"message":"Notes\n\nhalm-event: edit"})");
  ASSERT_TRUE(commit.ok) << commit.text;
  // Asks git directly, so the returned id is checked against the repository and not against
  // another command's answer.
  const std::string head = trim_nl(git(folder, "rev-parse HEAD"));
  EXPECT_EQ(commit.text, q(head));
  EXPECT_EQ(git(folder, "show HEAD:notes/a.md"), "notes");
  // Nothing has changed since the last commit, which counts as success with an empty string for
  // the id, so callers must tell that apart from a real commit.
  EXPECT_EQ(call("project_git_commit", R"({"folderPath":)" + q(folder) + R"(,"message":"again"})"), ok("\"\""));

  // %ct is the committer time in Unix seconds, the value the log answer has to carry as tsSeconds.
  const std::string ct = trim_nl(git(folder, "log -n1 --format=%ct"));
  auto log = call("project_git_log", R"({"folderPath":)" + q(folder) + R"(,"limit":1})");
  EXPECT_EQ(log, ok(R"([{"oid":")" + head + R"(","shortOid":")" + head.substr(0, 7) +
                    R"(","message":"Notes\n\nhalm-event: edit","author":"Halm","tsSeconds":)" + ct + "}]"));
  auto full = call("project_git_log", R"({"folderPath":)" + q(folder) + R"(,"limit":50})");
  ASSERT_TRUE(full.ok);
  // Two commits: the one with the Notes message and one from before it. The second commit call
  // above added none.
  EXPECT_EQ(wire::parse(full.text)->arr().size(), 2u);
  // A limit of 0 means no entries; it does not stand for unlimited.
  EXPECT_EQ(call("project_git_log", R"({"folderPath":)" + q(folder) + R"(,"limit":0})"), ok("[]"));

  auto run = call("project_git_tag_run_end", R"({"folderPath":)" + q(folder) + "}");
  ASSERT_TRUE(run.ok) << run.text;
  // taggerdate exists only on annotated tags, so a lightweight tag would leave this empty and fail
  // the comparison. The raw form is seconds and a zone, such as "1700000000 +0000"; cutting at the
  // space leaves the seconds. The expected tsSeconds is thus the tag's own time, not the commit's.
  std::string tagged = git(folder, "for-each-ref '--format=%(taggerdate:raw)' refs/tags/halm-run-1");
  tagged = tagged.substr(0, tagged.find(' '));
  EXPECT_EQ(run.text, R"({"name":"halm-run-1","runNumber":1,"oid":")" + head + R"(","shortOid":")" +
                          head.substr(0, 7) + R"(","tsSeconds":)" + tagged + R"(,"created":true})");
  // An annotated tag has an object id of its own; ^{commit} follows it to the commit, which is the
  // id the answer reports.
  EXPECT_EQ(trim_nl(git(folder, "rev-parse halm-run-1^{commit}")), head);
  // HEAD has not moved, so a second call must report created as false and add no halm-run-2. The
  // listing below confirms that a single tag exists.
  auto again = call("project_git_tag_run_end", R"({"folderPath":)" + q(folder) + "}");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_TRUE(again.text.ends_with(R"(,"created":false})")) << again.text;
  EXPECT_EQ(call("project_git_list_run_tags", R"({"folderPath":)" + q(folder) + "}"),
            ok(R"([{"name":"halm-run-1","displayName":"Run 1","oid":")" + head + R"(","shortOid":")" +
               head.substr(0, 7) + R"(","message":"Run 1 complete\n\nhalm-event: run.complete\nhalm-run: 1",)" +
               R"("tsSeconds":)" + tagged + "}]"));
}

// Sends a state in a loose but accepted form and checks the normal form that comes back, with
// named fields in a fixed order.
TEST(ProjectCommands, StateWrittenByThePageReadsBack) {
  TempDir t;
  fs::path folder = create_sample(t.path());
  // Top-level keys are out of order and section x is a positional array: status, lastResearchedAt
  // 5, a null, wordsAdded 12, then rubric, anchor, sources and userOverrides. The extras, context
  // and memory lists are left out altogether.
  const std::string page_state =
      R"({"updatedAt":1,"version":2,"templateId":"t","sections":{"x":["ready",5,null,12,)"
      R"({"missing":["cites"],"groundedness":0.5,"completeness":800,"passesDeterministic":false},)"
      R"([true,"Intro",null],["https://a"],null]},)"
      R"("rollup":null})";
  EXPECT_EQ(call("project_write_state", R"({"folderPath":)" + q(folder) + R"(,"state":)" + page_state + "}"), ok("null"));
  auto read = call("project_read_state", R"({"folderPath":)" + q(folder) + "}");
  ASSERT_TRUE(read.ok) << read.text;
  // The write replaces the updatedAt of 1 that was sent, so the expected stamp has to be read from
  // the saved file.
  auto stamped = project_state_from_json(read_file(folder / ".halm" / "state.json"));
  ASSERT_TRUE(stamped) << stamped.error();
  EXPECT_GT(stamped->updated_at, 1);  // the write stamps its own time
  // Shows which values survive as sent and which change: 800 returns as 800.0, the absent lists
  // return as empty arrays, and the null in third place and the anchor's null are dropped, while
  // userOverrides and rollup are still written as null.
  EXPECT_EQ(read.text,
            R"({"version":2,"templateId":"t","updatedAt":)" + std::to_string(stamped->updated_at) +
                R"(,"sections":{"x":{"status":"ready","lastResearchedAt":5,"wordsAdded":12,"rubric":)"
                R"({"completeness":800.0,"groundedness":0.5,"passesDeterministic":false,"missing":["cites"]},)"
                R"("anchor":{"presentInSource":true,"headingText":"Intro"},"sources":["https://a"],"userOverrides":null}},)"
                R"("extras":[],"context":[],"memory":[],)"
                R"("rollup":null})");
}

// Works under the application data root instead of a TempDir. The first check needs the file to be
// absent, and the delete near the end leaves it absent again.
TEST(ProjectCommands, InlineFileStore) {
  auto root = platform_dirs::app_data_root();
  ASSERT_TRUE(root);
  const std::string id = R"("docId":"doc-7","fileId":"img_1","ext":"png")";
  EXPECT_EQ(call("project_file_exists", "{" + id + "}"), ok("false"));
  EXPECT_EQ(call("project_file_write", "{" + id + R"(,"bytes":[0,1,255]})"), ok("null"));
  // The explicit length of 3 is needed because the data starts with a zero byte; built from the
  // literal alone, the string would be empty.
  EXPECT_EQ(read_file(*root / "projects" / "doc-7" / "files" / "img_1.png"), std::string("\x00\x01\xff", 3));
  EXPECT_EQ(call("project_file_read", "{" + id + "}"), ok("[0,1,255]"));
  EXPECT_EQ(call("project_file_exists", "{" + id + "}"), ok("true"));
  EXPECT_EQ(call("project_file_delete", "{" + id + "}"), ok("null"));
  // Deleting a file that is already gone succeeds too, so callers may repeat a delete.
  EXPECT_EQ(call("project_file_delete", "{" + id + "}"), ok("null"));
  EXPECT_EQ(call("project_file_exists", "{" + id + "}"), ok("false"));
  // The bytes E2 80 A6 are an ellipsis: the message shows the file name but hides the folder it
  // was looked up in.
  EXPECT_EQ(call("project_file_read", "{" + id + "}"), err("not found: \xE2\x80\xA6/img_1.png"));

  // Each row breaks one rule in one part, so the message shows which check fired. The long
  // extension has 17 letters, all of them allowed characters, so its length is the sole reason for
  // refusal.
  const std::pair<std::string, std::string> refused[] = {
      {R"("docId":"../x","fileId":"f","ext":"png")", "invalid char in segment: '.'"},
      {R"("docId":"","fileId":"f","ext":"png")", "empty path segment"},
      {R"("docId":"d","fileId":"a/b","ext":"png")", "invalid char in segment: '/'"},
      {R"("docId":"d","fileId":"f","ext":"p.ng")", "invalid char in ext: '.'"},
      {R"("docId":"d","fileId":"f","ext":"abcdefghijklmnopq")", "extension too long"},
  };
  // The byte list is empty so that only the names can be at fault. The read must give the same
  // message and not "not found", which shows that names are checked before the file is looked up.
  for (const auto& [args, msg] : refused) {
    EXPECT_EQ(call("project_file_write", "{" + args + R"(,"bytes":[]})"), err(msg)) << args;
    EXPECT_EQ(call("project_file_read", "{" + args + "}"), err(msg)) << args;
  }
  // Where a docId of ../x would lead if it were joined below the projects folder.
  EXPECT_FALSE(fs::exists(*root / "x"));
}

TEST(ProjectCommands, SafetyRefusals) {
  TempDir t;
  fs::path folder = create_sample(t.path());
  fs::create_directories(t.path() / "outside");
  // Two links that look harmless by name: out leads to an existing folder beside the project, and
  // dangle points to a name inside the project that does not exist. Failing to make either one
  // would void the rows that use them, hence ASSERT.
  ASSERT_EQ(::symlink((t.path() / "outside").c_str(), (folder / "out").c_str()), 0);
  ASSERT_EQ(::symlink((folder / "nowhere").c_str(), (folder / "dangle").c_str()), 0);
  // Just the first member, without braces; the loop adds both braces around the finished
  // arguments.
  const std::string f = R"("folderPath":)" + q(folder);
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  // Paths are judged by where they lead, though messages quote them as given: ./.git counts as
  // .git, and a/../../x.md goes down one level and up two, ending outside. out/x.md is clean as
  // text and fails only once the link is resolved. An empty path names the project folder itself,
  // so the system's directory error appears after an empty name. For pandoc a bare word is refused
  // as well, since pandoc would take it as another input file.
  const Case cases[] = {
      {"project_write_file", f + R"(,"relativePath":".git/config","content":"x")",
       "path inside .git not allowed: .git/config"},
      {"project_write_file", f + R"(,"relativePath":"./.git/hooks/pre-commit","content":"x")",
       "path inside .git not allowed: ./.git/hooks/pre-commit"},
      {"project_write_file_bytes", f + R"(,"relativePath":".git/HEAD","bytes":[])",
       "path inside .git not allowed: .git/HEAD"},
      {"project_delete_file", f + R"(,"relativePath":".git/HEAD")", "path inside .git not allowed: .git/HEAD"},
      {"project_write_file", f + R"(,"relativePath":"../x.md","content":"x")", "path escape: ../x.md"},
      {"project_read_file", f + R"(,"relativePath":"a/../../x.md")", "path escape: a/../../x.md"},
      {"project_write_file", f + R"(,"relativePath":"/etc/passwd","content":"x")",
       "absolute paths not allowed: /etc/passwd"},
      {"project_write_file", f + R"(,"relativePath":"dangle","content":"x")",
       "dangling link not allowed: " + (folder / "dangle").string()},
      {"project_write_file", f + R"(,"relativePath":"out/x.md","content":"x")",
       "path escapes the project: " + (folder / "out/x.md").string() + " resolves to " +
           (t.path() / "outside").string() + ", outside " + folder.string()},
      {"project_write_file", f + R"(,"relativePath":"","content":"x")", "write : Is a directory (os error 21)"},
      {"project_read_file", R"("folderPath":"rel/tea","relativePath":"a")",
       "project folder must be an absolute path: rel/tea"},
      {"project_read_file", R"("folderPath":)" + q(t.path()) + R"(,"relativePath":"a")",
       "not a Halm project: " + t.path().string()},
      {"project_read_file_at", f + R"(,"oid":"0000000000000000000000000000000000000000","relativePath":"../x")",
       "invalid in-repo path: ../x"},
      {"pandoc_run", f + R"(,"inputRelative":"source.md","outputRelative":"o.html","pandocArgs":["--lua-filter=f.lua"])",
       "pandoc option not allowed: --lua-filter=f.lua"},
      {"pandoc_run", f + R"(,"inputRelative":"source.md","outputRelative":"o.html","pandocArgs":["extra.md"])",
       "pandoc option not allowed: extra.md"},
      {"pandoc_run", f + R"(,"inputRelative":"source.md","outputRelative":".git/x","pandocArgs":[])",
       "path inside .git not allowed: .git/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, "{" + c.args + "}"), err(c.error)) << c.name << " " << c.args;
  // A correct message is not enough, so the disk is checked as well: nothing was written through
  // the out link, the dangling link's target was not created, no temporary file stayed in .git,
  // and pandoc produced no output.
  EXPECT_TRUE(fs::is_empty(t.path() / "outside"));
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
  EXPECT_FALSE(fs::exists(folder / ".git" / "config.tmp"));
  EXPECT_FALSE(fs::exists(folder / "o.html"));

  // The largest run number is taken: the next run cannot be numbered.
  git(folder, "tag halm-run-4294967295");
  // A fresh commit is needed first: a run tag on the current HEAD would be reported as already
  // present, as in the earlier test, and no new number would be asked for.
  EXPECT_EQ(call("project_write_file", "{" + f + R"(,"relativePath":"next.md","content":"x"})"), ok("null"));
  ASSERT_TRUE(call("project_git_commit", "{" + f + R"(,"message":"next"})").ok);
  EXPECT_EQ(call("project_git_tag_run_end", "{" + f + "}"), err("tag run: no run number left after 4294967295"));
  // The refused call must leave the tags as they were, with no number wrapped round to 0 and no
  // gap below the maximum filled.
  EXPECT_EQ(trim_nl(git(folder, "tag --list 'halm-run-*'")), "halm-run-4294967295");
}

}  // namespace
}  // namespace halm::projects
