/*
 * Creates real projects in temporary folders and checks what lands on disk, byte for byte where
 * the format is fixed. The sample spec goes through create_project, and the result is read back as
 * plain files, through the project readers, and by the git command line as an independent reader.
 * Refusals are compared by their whole message, line and column included, so a change of wording
 * breaks these tests. The open tests start from a created sample and then overwrite or delete
 * single files in it to reach one outcome at a time.
 */
#include <gtest/gtest.h>

#include "project_test_util.h"
#include "projects/project.h"

namespace halm::projects {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(ProjectCreate, GoldenFiles) {
  TempDir t;
  fs::path folder = t.path() / "a" / "b" / "proj";  // missing parents are created
  auto spec = testing::sample_spec();
  auto info = create_project(folder.string(), spec);
  ASSERT_TRUE(info) << info.error();

  std::string gi = read_file(folder / ".gitignore");
  EXPECT_EQ(gi.size(), 328u);
  EXPECT_EQ(gi, kProjectGitignore);

  // The creation time is not known beforehand, so it is spliced in from the returned info. The
  // file ends at the closing brace, without a newline.
  EXPECT_EQ(read_file(folder / ".halm" / "project.json"),
            "{\n  \"version\": 1,\n  \"id\": \"proj-1\",\n  \"name\": \"Coffee Market\",\n"
            "  \"templateRef\": \"builtin:market-analysis\",\n  \"createdAt\": " +
                std::to_string(info->created_at) +
                ",\n  \"outputs\": [\n    {\n      \"kind\": \"doc\",\n      \"path\": \"source.md\",\n"
                "      \"primary\": true\n    }\n  ]\n}");

  // The sample brief has two spaces on both sides and must arrive trimmed. The hex escapes are the
  // UTF-8 bytes of a middle dot.
  EXPECT_EQ(read_file(folder / "PROJECT.md"),
            "# Coffee Market\n\n_Halm Doc Project \xC2\xB7 template `builtin:market-analysis`_\n\n## Brief\n\n"
            "Study the coffee market.\n\n## Modules / outline ideas\n\n"
            "_Optional outline beyond the template's section list. Free-form. Used as a hint for cross-section "
            "research._\n\n## Instructions\n\n"
            "_Constraints, style preferences, or focus areas the AI should respect. E.g. \"Skip marketing fluff. "
            "Reference real comparables. Use BCG-style structure.\"_\n\n---\n\n"
            "_PROJECT.md is read on every research run as primary context. Edit it any time to refine what the AI is "
            "researching._\n");

  // The spec lists summary (1), intro (0), outlook (2); the source follows those order numbers,
  // not the listing.
  EXPECT_EQ(read_file(folder / "source.md"),
            "# Coffee Market\n\n"
            "<!-- halm:section=intro -->\n## Introduction\n\n_pending \xE2\x80\x94 click Research to fill_\n\n"
            "<!-- halm:section=summary -->\n## Summary\n\n_pending \xE2\x80\x94 click Research to fill_\n\n"
            "<!-- halm:section=outlook -->\n## Outlook\n\n_pending \xE2\x80\x94 click Research to fill_\n\n");
  EXPECT_EQ(read_file(folder / "template.yaml"), spec.template_yaml);

  auto state = project_state_from_json(read_file(folder / ".halm" / "state.json"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->template_id, "market-analysis");
  ASSERT_TRUE(state->rollup);
  // Nothing has been researched yet, so the three sections count as pending and make up the total.
  EXPECT_EQ(state->rollup->pending, 3u);
  EXPECT_EQ(state->rollup->total, 3u);
  EXPECT_EQ(state->sections.at("intro").anchor.heading_text, "Introduction");
  std::string state_text = read_file(folder / ".halm" / "state.json");
  // An absent override is written as an explicit null, while other unset members of the section
  // are left out.
  EXPECT_NE(state_text.find("\"intro\": {\n      \"status\": \"pending\",\n      \"anchor\": {\n        "
                            "\"presentInSource\": true,\n        \"headingText\": \"Introduction\"\n      },\n      "
                            "\"userOverrides\": null\n    }"),
            std::string::npos)
      << state_text;
  for (const char* sub : {"context", "memory", "research", "outputs", "attachments"})
    EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;

  // The first commit, read back by git itself.
  std::string raw = git(folder, "cat-file commit HEAD");
  // The raw object shows the exact bytes: the message ends at the trailer with no newline after
  // it.
  EXPECT_TRUE(raw.ends_with("\n\nProject created\n\nhalm-event: project.created")) << raw;
  // Git recognises a trailer in the last paragraph of a message, so the blank line before it
  // matters here.
  EXPECT_EQ(trim_nl(git(folder, "log -n1 '--format=%(trailers:key=halm-event,valueonly)'")), "project.created");
  EXPECT_EQ(trim_nl(git(folder, "log --format=%an")), "Halm");
  // state.json exists on disk by now but must stay out of the commit. The folders checked above do
  // not show either, because git records files and not empty directories.
  EXPECT_EQ(git(folder, "ls-tree -r --name-only HEAD"), ".gitignore\n.halm/project.json\nPROJECT.md\nsource.md\ntemplate.yaml\n");
  int st = 0;
  git(folder, "fsck --strict", &st);
  EXPECT_EQ(st, 0);

  std::string json = project_open_info_to_json(*info);
  EXPECT_TRUE(json.starts_with("{\"folderPath\":\"" + folder.string() + "\",\"id\":\"proj-1\",\"name\":\"Coffee Market\""))
      << json;
}

TEST(ProjectCreate, FolderChecks) {
  TempDir t;
  // A .git directory and a .DS_Store file do not stop a folder from counting as empty.
  fs::create_directories(t.path() / "dotted" / ".git");
  write_file(t.path() / "dotted" / ".DS_Store", "");
  EXPECT_TRUE(create_project((t.path() / "dotted").string(), testing::sample_spec()));

  // Dot entries may be there already: the user's .gitignore keeps its lines,
  // and what was there before stays out of the first commit.
  const fs::path dots = t.path() / "dots";
  write_file(dots / ".gitignore", "mine");
  write_file(dots / ".vscode" / "settings.json", "{}");
  write_file(dots / ".obsidian" / "app.json", "{}");
  write_file(dots / ".env", "TOKEN=x");
  write_file(dots / ".odd *name", "x");
  ASSERT_TRUE(create_project(dots.string(), testing::sample_spec()));
  // "mine" has no final newline, so one is added before the blank line that separates the
  // project's block. Entries found earlier follow in byte order, anchored with a leading slash;
  // the space and the star are escaped so that the pattern matches that one name. The .gitignore
  // itself is not listed, since it gets committed.
  EXPECT_EQ(read_file(dots / ".gitignore"), "mine\n\n" + std::string(kProjectGitignore) +
                                                "\n# Here before the project\n/.env\n/.obsidian\n/.odd\\ \\*name\n/.vscode\n");
  EXPECT_EQ(git(dots, "ls-files .env .vscode .obsidian '.odd *name'"), "");
  EXPECT_EQ(git(dots, "ls-files .gitignore"), ".gitignore\n");
  EXPECT_EQ(read_file(dots / ".env"), "TOKEN=x");
  // A fresh folder gets the project's block alone.
  ASSERT_TRUE(create_project((t.path() / "fresh").string(), testing::sample_spec()));
  EXPECT_EQ(read_file(t.path() / "fresh" / ".gitignore"), kProjectGitignore);

  // One name without a leading dot is enough to make the folder count as occupied.
  write_file(t.path() / "busy" / "notes.txt", "x");
  EXPECT_EQ(create_project((t.path() / "busy").string(), testing::sample_spec()).error(),
            "folder must be empty: " + (t.path() / "busy").string());

  // The marker is a plain file here, and notes.txt would also fail the emptiness check. The
  // expected message shows that the marker is looked for first.
  write_file(t.path() / "marked" / ".halm", "");
  write_file(t.path() / "marked" / "notes.txt", "x");
  EXPECT_EQ(create_project((t.path() / "marked").string(), testing::sample_spec()).error(),
            "already a Halm project: " + (t.path() / "marked").string());
}

TEST(ProjectCreate, EdgeRecords) {
  TempDir t;
  BootstrapSpec s = testing::sample_spec();
  // Two sections share an id and an order number, and the third id contains a space.
  s.sections = {{"dup", "First", 0}, {"dup", "Second", 0}, {"Odd Id", "Odd", 5}};
  s.brief = " \n \n";
  auto info = create_project((t.path() / "p").string(), s);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->state.sections.size(), 2u);
  EXPECT_EQ(info->state.sections.at("dup").anchor.heading_text, "Second");
  // The rollup counts the three listed sections, although the map keyed by id holds two.
  EXPECT_EQ(info->state.rollup->total, 3u);
  std::string src = read_file(t.path() / "p" / "source.md");
  EXPECT_NE(src.find("## First\n"), std::string::npos);
  // Equal order numbers keep the order of the spec, and both headings are written despite the
  // shared id.
  EXPECT_LT(src.find("## First"), src.find("## Second"));
  EXPECT_NE(src.find("<!-- halm:section=Odd Id -->"), std::string::npos);
  // A brief of nothing but blanks and newlines is treated as absent, so the placeholder text takes
  // its place.
  EXPECT_NE(read_file(t.path() / "p" / "PROJECT.md").find("## Brief\n\n_What are you building?"), std::string::npos);

  BootstrapSpec empty = testing::sample_spec();
  empty.sections.clear();
  auto e = create_project((t.path() / "e").string(), empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(read_file(t.path() / "e" / "source.md"), "# Coffee Market\n\n");
  EXPECT_EQ(e->state.rollup->total, 0u);
}

TEST(ProjectOpen, ReadsBackAndPicksTheSourcePath) {
  TempDir t;
  fs::path folder = testing::create_sample(t.path());
  auto opened = open_project(folder.string());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->source_path, "source.md");
  EXPECT_EQ(opened->template_yaml, testing::sample_spec().template_yaml);
  EXPECT_EQ(opened->state.sections.size(), 3u);

  // Replaces project.json and reopens the folder; the template and state from the first creation
  // stay in place. The unknown "extra" member must not hinder reading.
  auto with_outputs = [&](const std::string& outputs) {
    write_file(folder / ".halm" / "project.json",
         R"({"version":1,"id":"i","name":"n","templateRef":"r","createdAt":1,"extra":true,"outputs":)" + outputs + "}");
    return open_project(folder.string());
  };
  // An output marked primary wins over an earlier one.
  EXPECT_EQ(with_outputs(R"([{"kind":"doc","path":"a.md"},{"kind":"doc","path":"b.md","primary":true}])")->source_path,
            "b.md");
  // With none marked primary, the first output is taken; an explicit false counts the same as
  // leaving the mark out.
  EXPECT_EQ(with_outputs(R"([{"kind":"doc","path":"a.md","primary":false},{"kind":"doc","path":"b.md"}])")->source_path,
            "a.md");
  EXPECT_EQ(with_outputs("[]")->source_path, "source.md");

  // Column 64 is the closing brace: a field can be called missing only when the object ends.
  write_file(folder / ".halm" / "project.json", R"({"version":1,"id":"i","name":"n","templateRef":"r","outputs":[]})");
  EXPECT_EQ(open_project(folder.string()).error(), "parse project.json: missing field `createdAt` at line 1 column 64");

  // Restores a readable project.json, so that the missing template is what open_project stumbles
  // on.
  with_outputs("[]");
  fs::remove(folder / "template.yaml");
  EXPECT_EQ(open_project(folder.string()).error(), "read template.yaml: No such file or directory (os error 2)");
  EXPECT_EQ(open_project((t.path() / "nope").string()).error(), "not a Halm project: " + (t.path() / "nope").string());
}

TEST(ProjectInfo, PageFieldsAreReadForTheirShapeAndKept) {
  // Left without its closing brace so that rows can append members. It is 77 characters long,
  // which gives the columns below: the repeated "outputs" key spans 79 to 87 and is refused at 87,
  // before its value is read.
  const std::string head = R"({"version":9,"id":"i","name":"n","templateRef":"r","createdAt":1,"outputs":[])";
  const std::pair<std::string, std::string> refused[] = {
      {head + R"(,"metadata":{"a":"x","b":2}})", "invalid type: integer `2`, expected a string at line 1 column 103"},
      {head + R"(,"metadata":[]})", "invalid type: sequence, expected a map at line 1 column 89"},
      {head + R"(,"zanu":1,"zanu":2})", "duplicate field `zanu` at line 1 column 93"},
      {head + R"(,"outputs":[]})", "duplicate field `outputs` at line 1 column 87"},
  };
  for (const auto& [text, msg] : refused) EXPECT_EQ(project_info_from_json(text).error(), msg) << text;

  auto info = project_info_from_json(head + R"(,"structure":{"parts":[1,{"x":null}]},"metadata":{"k":"v"},)" +
                                     R"("zanu":null,"unknown":true})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, 9u);
  // A null reads as absent and is therefore not written back. The unknown member is dropped too,
  // while "structure" keeps its nested JSON, the inner null included.
  EXPECT_FALSE(info->zanu);
  EXPECT_EQ(project_info_to_pretty_json(*info),
            "{\n  \"version\": 9,\n  \"id\": \"i\",\n  \"name\": \"n\",\n  \"templateRef\": \"r\",\n"
            "  \"createdAt\": 1,\n  \"outputs\": [],\n  \"structure\": {\n    \"parts\": [\n      1,\n      {\n"
            "        \"x\": null\n      }\n    ]\n  },\n  \"metadata\": {\n    \"k\": \"v\"\n  }\n}");
}

}  // namespace
}  // namespace halm::projects
