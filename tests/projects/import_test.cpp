/*
 * Checks how the program finds and questions outside tools, and how it runs pandoc for imports and
 * for conversions inside a project. Most tests put shell scripts in a temporary folder and point
 * the tool search there, so a script can record its arguments, input and environment or fail in a
 * chosen way. A few tests run the real pandoc and look inside the documents it writes. The tool
 * search and the environment variables belong to the whole process, so a test that changes them
 * puts them back before it ends.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "common/base64.h"
#include "project_test_util.h"
#include "projects/import.h"

namespace halm::projects {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Writes a shell script and gives it execute permission, so the code under test can start it like
// the real tool. Calling it again with the same name replaces the script, which is how one test
// steps through several behaviours of pandoc.
void fake_tool(const fs::path& dir, const std::string& name, const std::string& script) {
  write_file(dir / name, "#!/bin/sh\n" + script + "\n");
  ::chmod((dir / name).c_str(), 0755);
}

// Points the tool search at an empty temporary folder for the lifetime of the object. The
// destructor body runs before the member is destroyed, so the search is reset while the folder
// still exists.
struct FakeTools {
  TempDir dir;
  FakeTools() { set_tool_search_for_tests(ToolSearch{{dir.path().string()}, dir.path().string()}); }
  ~FakeTools() { set_tool_search_for_tests(std::nullopt); }
};

TEST(ToolProbes, VersionsFromFakeTools) {
  FakeTools tools;
  // Nothing has been written to the folder yet, so pandoc must count as absent even on a machine
  // that has a real one.
  EXPECT_EQ(tool_status_json(tool_status("pandoc")), R"({"available":false,"version":null})");
  // The version is the word after the name on the first line: "pandoc 3.1.11" gives 3.1.11 and the
  // second line is ignored. The typst script prints its name alone, so the tool is available but
  // its version is null.
  fake_tool(tools.dir.path(), "pandoc", "echo 'pandoc 3.1.11'; echo more");
  fake_tool(tools.dir.path(), "typst", "echo typst");
  EXPECT_EQ(tool_status_json(tool_status("pandoc")), R"({"available":true,"version":"3.1.11"})");
  EXPECT_EQ(tool_status_json(tool_status("typst")), R"({"available":true,"version":null})");

  EXPECT_EQ(latex_status_json(latex_status()), R"({"available":false,"engine":null,"version":null})");
  // For LaTeX the whole line is the version, with the spaces around it trimmed, unlike pandoc
  // where the name is cut off.
  fake_tool(tools.dir.path(), "lualatex", "echo '  LuaHBTeX 1.17  '");
  EXPECT_EQ(latex_status_json(latex_status()), R"({"available":true,"engine":"lualatex","version":"LuaHBTeX 1.17"})");
  // Now three engines exist. The xelatex script exits with 3 and is not chosen, and pdflatex is
  // preferred to lualatex, which was the answer a moment ago.
  fake_tool(tools.dir.path(), "xelatex", "exit 3");
  fake_tool(tools.dir.path(), "pdflatex", "echo 'pdfTeX 3.14'");
  EXPECT_EQ(latex_status_json(latex_status()), R"({"available":true,"engine":"pdflatex","version":"pdfTeX 3.14"})");
}

TEST(ToolProbes, SearchOrderAndExtendedPath) {
  FakeTools tools;
  // A name that is not found comes back unchanged instead of as an error, so a caller cannot tell
  // from this result alone that the tool is missing.
  EXPECT_EQ(find_tool_on_path("nothing-like-this"), "nothing-like-this");
  fake_tool(tools.dir.path(), "thing", "true");
  EXPECT_EQ(find_tool_on_path("thing"), (tools.dir.path() / "thing").string());
  // The fixed folders lead the extended path even though the search itself has been replaced by
  // the fake folder.
  EXPECT_TRUE(extended_tool_path().starts_with("/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:"));
}

TEST(PandocImport, SuffixAndRefusals) {
  // Dots are dropped wherever they stand and the rest is cut to eight characters: "tar.gz" becomes
  // "targz", and the ten letters of "abcdefghij" become "abcdefgh".
  const std::pair<const char*, const char*> suffixes[] = {
      {".docx", "docx"}, {"tar.gz", "targz"}, {".", ""}, {"", ""}, {"abcdefghij", "abcdefgh"}};
  for (const auto& [ext, want] : suffixes) EXPECT_EQ(import_suffix(ext), want) << ext;
  // The data is valid base64, so the refusal can only come from the reader name. The next check
  // leaves out the padding character and compares just the first 15 characters, the fixed part of
  // the message.
  EXPECT_EQ(pandoc_import_bytes("aGk=", "md", std::string("Markdown")).error(), "unsupported import reader: Markdown");
  EXPECT_EQ(pandoc_import_bytes("aGk", "md", std::nullopt).error().substr(0, 15), "decode base64: ");
  // The length is picked to sit just over the limit: 69,905,068 characters are 17,476,267 groups
  // of four, which decode to 52,428,801 bytes, one more than 50 * 1024 * 1024.
  EXPECT_EQ(pandoc_import_bytes(std::string(69'905'068, 'A'), "md", std::nullopt).error(),
            "file too large to import (max 50MB)");
}

// A pandoc of the test's own: the arguments it got, the input it read, the
// time limit and the failure forms, with the temporary folder checked after each.
TEST(PandocImport, ArgumentsTimeLimitFailuresAndTemporaryFiles) {
  FakeTools tools;
  TempDir tmp;
  // The value is copied into a string before setenv runs, because the pointer from getenv may no
  // longer be valid once the variable changes. An unset variable is kept apart from a set one, so
  // that it can be unset again at the end.
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The records go beside the fake tool and not into the temporary folder, which has to be empty
  // after each import.
  const fs::path seen = tools.dir.path() / "seen";
  // The script takes the argument after -o as its output and the last argument as its input. It
  // saves the arguments one per line and a copy of the input, since the input file itself is gone
  // by the time the import returns.
  fake_tool(tools.dir.path(), "pandoc",
            "prev=''; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; last=$a; done\n"
            "printf '%s\\n' \"$@\" > '" + seen.string() + ".args'\n"
            "cp \"$last\" '" + seen.string() + ".input'\n"
            "printf 'converted\\n' > \"$out\"");
  auto r = pandoc_import("bytes\n", ".tar.gz", std::string("html"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "converted\n");
  EXPECT_EQ(read_file(seen.string() + ".input"), "bytes\n");
  std::string args = read_file(seen.string() + ".args");
  // The order is part of the check: the fixed options, then the reader, then -o with a temporary
  // path. After the output name comes "--", which ends the options, and then the source path with
  // the cleaned suffix "targz".
  const std::string head = "--to=gfm\n--wrap=none\n--sandbox\n--from=html\n-o\n" + tmp.path().string() + "/halm-import-out-";
  EXPECT_TRUE(args.starts_with(head)) << args;
  EXPECT_NE(args.find(".md\n--\n" + tmp.path().string() + "/halm-import-src-"), std::string::npos) << args;
  EXPECT_TRUE(args.ends_with(".targz\n")) << args;
  // Both the source and the output file must have been removed by the time a successful import
  // returns.
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // With no reader named, --from must be left out altogether, so that pandoc picks the format
  // itself.
  ASSERT_TRUE(pandoc_import("", "", std::nullopt));
  args = read_file(seen.string() + ".args");
  EXPECT_EQ(args.find("--from="), std::string::npos) << args;
  const std::string src = tmp.path().string() + "/halm-import-src-";
  std::size_t at = args.find(src);
  ASSERT_NE(at, std::string::npos);
  // The source path is the last argument, so the record ends with it. The final 1 counts the
  // newline that printf puts after each argument.
  EXPECT_EQ(args.size(), at + src.size() + 6 + 1) << args;  // six random characters, no suffix
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // The byte \377 can never occur in valid UTF-8. The error text is then dropped as a whole,
  // including the readable word "broken", and only the exit code remains in the message.
  fake_tool(tools.dir.path(), "pandoc", "printf '\\377 broken\\n' >&2; exit 3");
  EXPECT_EQ(pandoc_import("x", "md", std::nullopt).error(), "pandoc failed (exit 3): ");
  // Here pandoc succeeds but its output file holds an invalid byte. That is an error of its own,
  // not text with replacement characters.
  fake_tool(tools.dir.path(), "pandoc", "for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done; printf '\\377' > \"$out\"");
  EXPECT_EQ(pandoc_import("x", "md", std::nullopt).error(), "read pandoc output: stream did not contain valid UTF-8");
  // The script would sleep for 30 seconds, so the test ends quickly only if the limit of one
  // second really stops it. The limit is given with spaces around it to show that they are
  // ignored.
  fake_tool(tools.dir.path(), "pandoc", "sleep 30");
  ::setenv("HALM_PANDOC_TIMEOUT_SECS", " 1 ", 1);
  // The three escaped bytes are the UTF-8 form of a dash in the message. The seconds shown come
  // from the variable, here 1.
  EXPECT_EQ(pandoc_import("x", "md", std::nullopt).error(),
            "pandoc timed out after 1s \xE2\x80\x94 the document may be malformed");
  ::unsetenv("HALM_PANDOC_TIMEOUT_SECS");
  // One check covers the three failed imports above: exit code, unreadable output and timeout must
  // each clean up after themselves.
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// A pandoc that is not there, or is there but cannot be started, is reported
// with the platform's error text.
TEST(PandocImport, ProgramMissingOrNotStartable) {
  FakeTools tools;
  TempDir t;
  // The project and its input file are real, so the only thing left to fail in pandoc_run is the
  // start of the program.
  const fs::path proj = testing::create_sample(t.path());
  const std::string folder = proj.string();
  write_file(proj / "in.md", "# x\n");
  auto run = [&] { return pandoc_run(folder, "in.md", "out.md", {}); };
  struct Row {
    const char* script;  // nullptr: no pandoc at all; else a file without execute permission
    const char* error;
  };
  const Row rows[] = {
      {nullptr, "spawn pandoc: No such file or directory (os error 2)"},
      {"echo never", "spawn pandoc: Permission denied (os error 13)"},
  };
  // The order of the rows matters: the first needs an empty tool folder, and the second leaves a
  // file in it. That file is written without a chmod, so it exists but starting it gives error 13
  // instead of error 2.
  for (const auto& row : rows) {
    if (row.script) write_file(tools.dir.path() / "pandoc", std::string("#!/bin/sh\n") + row.script + "\n");
    EXPECT_EQ(pandoc_import("x", "md", std::nullopt).error(), row.error);
    EXPECT_EQ(run().error(), row.error);
  }
}

// While a second thread keeps trading the project's "docs" folder with a link
// to an outside folder holding a file of the same name, what pandoc is given
// to convert is never the outside file.
TEST(PandocRun, AFolderSwappedForALinkNeverFeedsPandocAnOutsideFile) {
  FakeTools tools;
  // The input is read from the first argument here, because pandoc_run puts it first, while
  // pandoc_import puts it last. Copying it unchanged to the output lets the test see which file
  // was really converted.
  fake_tool(tools.dir.path(), "pandoc",
            "in=$1; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done; /bin/cat \"$in\" > \"$out\"");
  TempDir t;
  const fs::path proj = testing::create_sample(t.path());
  write_file(proj / "docs" / "in.md", "inside\n");
  write_file(t.path() / "outside" / "in.md", "OUTSIDE\n");
  // This link is the trading partner of "docs". Both names lead to a file called in.md, and the
  // two differ only in their content.
  fs::create_directory_symlink(t.path() / "outside", proj / "docs-alt");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so "docs" always exists, either as the folder
  // or as the link. The short pause leaves each state in place long enough for runs to meet it.
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (proj / "docs").c_str(), AT_FDCWD, (proj / "docs-alt").c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int outside = 0, inside = 0;
  for (int i = 0; i < 150; ++i) {
    if (!pandoc_run(proj.string(), "docs/in.md", "out.md", {})) continue;  // refused when the check met the link
    // The output is read only after a successful run, so a refused one is never counted with the
    // text left by an earlier one. It lies outside "docs", so the swapping does not affect it.
    const std::string out = read_file(proj / "out.md");
    outside += out == "OUTSIDE\n";
    inside += out == "inside\n";
  }
  // The flag must be set before the join, or the loop in the thread would never end. A std::thread
  // that is destroyed without a join ends the process.
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  // Without this check the test would also pass if every run had been refused.
  EXPECT_GT(inside, 0);
}

// Needs a real pandoc on the machine. It converts HTML directly, then has pandoc make a docx and
// an odt file and imports these back to Markdown.
TEST(PandocImport, RealPandocHtmlDocxOdt) {
  auto html = pandoc_import_bytes(base64::encode("<h1>Title</h1><p>Some <b>bold</b> text.</p>"), "html",
                                  std::nullopt);
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ(*html, "# Title\n\nSome **bold** text.\n");
  auto empty = pandoc_import_bytes("", "md", std::string(""));
  ASSERT_TRUE(empty) << empty.error();

  TempDir t;
  write_file(t.path() / "in.md", "# Heading\n\nA paragraph with *emphasis*.\n");
  for (const char* fmt : {"docx", "odt"}) {
    auto out = t.path() / (std::string("doc.") + fmt);
    int st = 0;
    sh("pandoc '" + (t.path() / "in.md").string() + "' -o '" + out.string() + "'", &st);
    ASSERT_EQ(st, 0) << fmt;
    auto md = pandoc_import_bytes(base64::encode(read_file(out)), std::string(".") + fmt, std::string(fmt));
    ASSERT_TRUE(md) << fmt << ": " << md.error();
    EXPECT_TRUE(md->starts_with("# ")) << *md;  // odt adds an anchor span inside the heading
    // The search is for the end of the heading line, so markup between "# " and the text does no
    // harm.
    EXPECT_NE(md->find("Heading\n"), std::string::npos) << *md;
    EXPECT_NE(md->find("A paragraph with *emphasis*."), std::string::npos) << *md;
  }
  // The base64 is valid, so the bytes reach pandoc and pandoc itself rejects them. Only the start
  // of the message is compared, because the exit code and the text after it are pandoc's own.
  auto broken = pandoc_import_bytes(base64::encode("not a zip"), "docx", std::string("docx"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("pandoc failed (exit ")) << broken.error();
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("halm-import-")) << e.path();
}

// Goes from refused options to refused paths, then to the rewriting of allowed options, and ends
// with real conversions in the same project.
TEST(PandocRun, AllowListAndRealConversion) {
  TempDir t;
  fs::path proj = testing::create_sample(t.path());
  const std::string folder = proj.string();
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // The message quotes the argument as it was given: "--filter" alone when its value is a separate
  // argument, the whole "--output=/tmp/x" when they are joined. An allowed option with a bad path,
  // such as --css, gets the path's refusal instead.
  const Refused refused[] = {
      {{"--lua-filter=evil.lua"}, "pandoc option not allowed: --lua-filter=evil.lua"},
      {{"--filter", "x"}, "pandoc option not allowed: --filter"},
      {{"-F", "x"}, "pandoc option not allowed: -F"},
      {{"--output=/tmp/x"}, "pandoc option not allowed: --output=/tmp/x"},
      {{"-o", "x"}, "pandoc option not allowed: -o"},
      {{"--pdf-engine=/bin/sh"}, "pandoc option not allowed: --pdf-engine=/bin/sh"},
      {{"--defaults", "d.yaml"}, "pandoc option not allowed: --defaults"},
      {{"--data-dir=/"}, "pandoc option not allowed: --data-dir=/"},
      {{"/etc/passwd"}, "pandoc option not allowed: /etc/passwd"},
      {{"--reference-doc=/etc/passwd"}, "absolute paths not allowed: /etc/passwd"},
      {{"--css", "../x.css"}, "path escape: ../x.css"},
      {{"--to=writer.lua"}, "pandoc option not allowed: --to=writer.lua"},
      {{"-t", "writer.lua"}, "pandoc option not allowed: -t"},
      {{"--write", "writer.lua"}, "pandoc option not allowed: --write"},
      {{"--from=reader.lua"}, "pandoc option not allowed: --from=reader.lua"},
      {{"-freader.lua"}, "pandoc option not allowed: -freader.lua"},
      {{"--read=./reader.lua"}, "pandoc option not allowed: --read=./reader.lua"},
  };
  // Custom readers and writers are Lua that pandoc runs even under --sandbox.
  const std::string marker = (t.path() / "lua-ran").string();
  // Each script creates the marker file as soon as pandoc loads it, so the marker shows whether
  // any Lua ran, whatever became of the conversion.
  write_file(proj / "writer.lua", "io.open('" + marker + "', 'w'):close()\nfunction Writer(doc, opts) return '' end\n");
  write_file(proj / "reader.lua", "io.open('" + marker + "', 'w'):close()\nfunction Reader(input) return pandoc.Pandoc({}) end\n");
  for (const auto& c : refused) {
    auto r = pandoc_run(folder, "source.md", "outputs/out.html", c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error(), c.err);
  }
  // Neither an output nor the marker may exist, which shows that the refusal came before any
  // conversion.
  EXPECT_FALSE(fs::exists(proj / "outputs" / "out.html"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(pandoc_run(folder, "source.md", ".git/hooks/post-commit", {}).error(),
            "path inside .git not allowed: .git/hooks/post-commit");
  // The missing input has to be noticed before the output's folder is created, so "built" must not
  // be there afterwards.
  EXPECT_EQ(pandoc_run(folder, "missing.md", "built/out.html", {}).error(),
            "input not found: " + (proj / "missing.md").string());
  EXPECT_FALSE(fs::exists(proj / "built"));

  // Short options come back in their long form with the value joined by "=": "-t", "html" becomes
  // "--to=html". A relative file is turned into a full path under the project, and format
  // extensions such as "+smart-raw_html" are kept.
  auto vetted = vet_pandoc_args(
      proj, {"-s", "-t", "html", "--metadata=title:X", "--css=style.css", "--from=markdown+smart-raw_html"});
  ASSERT_TRUE(vetted) << vetted.error();
  EXPECT_EQ(*vetted, (std::vector<std::string>{"--standalone", "--to=html", "--metadata=title:X",
                                               "--css=" + (proj / "style.css").string(),
                                               "--from=markdown+smart-raw_html"}));

  // Metadata naming a file is confined like the option of the same name.
  auto meta = vet_pandoc_args(proj, {"-M", "bibliography=refs.bib", "-Vcss:s.css", "--metadata=lang=en"});
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta, (std::vector<std::string>{"--metadata=bibliography=" + (proj / "refs.bib").string(),
                                             "--variable=css:" + (proj / "s.css").string(), "--metadata=lang=en"}));

  // The folder "built" did not exist a moment ago, so this run has to create it. The result is the
  // full path of the output, not the relative one that was passed in.
  auto ok = pandoc_run(folder, "source.md", "built/out.html", {"--to=html", "-s", "--metadata=title:T"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (proj / "built" / "out.html").string());
  EXPECT_NE(read_file(proj / "built" / "out.html").find("<h2"), std::string::npos);
  // An unknown format name passes the option check, so the failure reported here is pandoc's own.
  auto bad = pandoc_run(folder, "source.md", "built/out.x", {"--to=no-such-format"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("pandoc failed (exit ")) << bad.error();
}

// The writers that pack pandoc's own data run without the sandbox, in a private
// folder, with pandoc's own data folder and every fetch sent to a closed port;
// the others keep the sandbox and the project as their folder.
TEST(PandocRun, PackagingWritersLeaveTheSandboxForAPrivateFolder) {
  TempDir tools;
  // The program sits in "bin" with "share/pandoc/data" beside it, because the --data-dir expected
  // below is that neighbouring folder. FakeTools puts its tools at the top of its folder, so the
  // search is set by hand here.
  fs::create_directories(tools.path() / "bin");
  fs::create_directories(tools.path() / "share" / "pandoc" / "data");
  const fs::path log = tools.path() / "call.log";
  // The log holds the working folder first, then one argument per line, then two variables. The
  // last test is an "if" because a false "test && echo" would make the script exit with 1 and the
  // run count as failed. No output file is written, so success is judged here without one.
  fake_tool(tools.path() / "bin", "pandoc",
            "{ pwd; printf '%s\\n' \"$@\"; echo \"proxy=$http_proxy\"; echo \"project=$HALM_PANDOC_PROJECT\"; "
            "if test -s \"$(pwd)/confine.lua\"; then echo filter-written; fi; } > '" + log.string() + "'");
  set_tool_search_for_tests(ToolSearch{{(tools.path() / "bin").string()}, (tools.path() / "bin").string()});
  TempDir tmp;
  const std::optional<std::string> saved = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  TempDir t;
  const fs::path proj = create_sample(t.path());
  struct Case {
    std::string output;
    std::vector<std::string> args;
    bool sandboxed;
  };
  // The writer comes from --to when it is given and otherwise from the output's extension, in any
  // letter case. Additions such as "+styles" do not count, and the last --to wins: "--to=odt"
  // followed by "--to=gfm" is a gfm run and keeps the sandbox.
  const Case cases[] = {
      {"o/a.docx", {}, false},
      {"o/a.ODT", {}, false},
      {"o/a.epub", {}, false},
      {"o/a.pptx", {}, false},
      {"o/a.bin", {"--to=docx+styles"}, false},
      {"o/a.x", {"-t", "epub3"}, false},
      {"o/a.docx", {"--to=html"}, true},
      {"o/a.html", {}, true},
      {"o/a.md", {"--to=odt", "--to=gfm"}, true},
  };
  for (const auto& c : cases) {
    // The old log goes first, so that a run which never starts the script cannot pass on the
    // record of the case before it.
    fs::remove(log);
    auto ran = pandoc_run(proj.string(), "source.md", c.output, c.args);
    ASSERT_TRUE(ran) << c.output << ": " << ran.error() << "\n" << read_file(log);
    const std::string call = read_file(log);
    const std::string cwd = call.substr(0, call.find('\n'));
    EXPECT_EQ(call.find("--sandbox") != std::string::npos, c.sandboxed) << c.output << "\n" << call;
    if (c.sandboxed) {
      EXPECT_EQ(cwd, proj.string()) << c.output;
      EXPECT_EQ(call.find("--data-dir"), std::string::npos) << call;
      continue;
    }
    EXPECT_TRUE(cwd.starts_with((tmp.path() / "halm-pandoc-").string())) << cwd;
    // The newlines on both sides make this a match of one whole argument, not of a part of a
    // longer one.
    EXPECT_NE(call.find("\n--resource-path=" + cwd + "\n"), std::string::npos) << call;
    EXPECT_NE(call.find("\n--data-dir=" + (fs::canonical(tools.path()) / "share/pandoc/data").string() + "\n"),
              std::string::npos)
        << call;
    EXPECT_NE(call.find("\nproxy=http://127.0.0.1:9\n"), std::string::npos) << call;
    EXPECT_NE(call.find("\n--lua-filter=" + cwd + "/confine.lua\n"), std::string::npos) << call;
    // The project's path is handed over in a variable, since the working folder is no longer the
    // project. The line "filter-written" follows only if confine.lua existed and was not empty
    // while pandoc ran.
    EXPECT_NE(call.find("\nproject=" + proj.string() + "\nfilter-written\n"), std::string::npos) << call;
  }
  // The names are collected in a string so that a failure shows which folders were left.
  std::string left;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("halm-pandoc-")) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "");  // each private folder went with its run
  set_tool_search_for_tests(std::nullopt);
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// The real pandoc writes each packaged format, and an image it would fetch from
// the network is never asked for.
TEST(PandocRun, RealPandocWritesWordEpubOdtAndSlidesWithoutTheNetwork) {
  // The socket does not block, so the accept at the end of the test returns at once when nobody
  // has connected.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  // The port was left at zero for bind, which lets the system choose a free one. It has to be read
  // back here before the image address can be built.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string image_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/i.png";

  TempDir t;
  const fs::path proj = create_sample(t.path());
  write_file(proj / "in.md", "# Heading\n\nA paragraph with *emphasis*.\n\n![a picture](" + image_url + ")\n");
  struct Case {
    const char* output;
    std::vector<std::string> args;
    const char* member;  // a file every such container holds
  };
  const Case cases[] = {
      {"outputs/a.docx", {"--from=gfm", "--to=docx", "--standalone"}, "word/document.xml"},
      {"outputs/a.epub", {"--from=gfm", "--to=epub3", "--standalone", "--metadata=title:T"}, "EPUB/content.opf"},
      {"outputs/a.odt", {}, "content.xml"},
      {"outputs/a.pptx", {}, "ppt/presentation.xml"},
  };
  // Files the document names outside the project are not read: a picture by
  // its absolute path or by climbing out, a cover in its metadata. A picture
  // inside the project is.
  static constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the bytes include zeros, and a plain C string would
  // end at the first of them.
  const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  write_file(t.path() / "outside.png", png);
  write_file(proj / "pics" / "inside.png", png);
  // The picture inside is also named by its absolute path, so what decides is where the file lies
  // and not how the path is written.
  write_file(proj / "named.md", "---\ntitle: T\ncover-image: " + (t.path() / "outside.png").string() +
                                    "\n---\n\n# Pictures\n\n![away](" + (t.path() / "outside.png").string() +
                                    ") ![up](../outside.png) ![here](" + (proj / "pics" / "inside.png").string() + ")\n");
  ASSERT_TRUE(pandoc_run(proj.string(), "named.md", "outputs/named.docx", {}));
  ASSERT_TRUE(pandoc_run(proj.string(), "named.md", "outputs/named.epub", {}));
  // unzip -Z1 prints one entry name per line and grep counts those in the media folder.
  const std::string docx_list = sh("unzip -Z1 '" + (proj / "outputs/named.docx").string() + "' | grep -c '^word/media/'");
  EXPECT_EQ(docx_list, "1\n");  // the picture inside only
  const std::string epub_list = sh("unzip -Z1 '" + (proj / "outputs/named.epub").string() + "'");
  EXPECT_EQ(epub_list.find("cover"), std::string::npos) << epub_list;
  EXPECT_EQ(sh("unzip -Z1 '" + (proj / "outputs/named.epub").string() + "' | grep -c '^EPUB/media/'"), "1\n");

  // The slides writer fails on a picture it cannot fetch; it gets the text alone.
  write_file(proj / "slides.md", "# Heading\n\nA paragraph with *emphasis*.\n");
  for (const auto& c : cases) {
    const bool slides = std::string_view(c.output).ends_with(".pptx");
    auto r = pandoc_run(proj.string(), slides ? "slides.md" : "in.md", c.output, c.args);
    ASSERT_TRUE(r) << c.output << ": " << r.error();
    int st = 0;
    // unzip gives a nonzero status for a file that is no archive, so this checks the container as
    // well as its listing.
    const std::string listing = sh("unzip -l '" + (proj / c.output).string() + "'", &st);
    EXPECT_EQ(st, 0) << listing;
    EXPECT_NE(listing.find(c.member), std::string::npos) << c.output << "\n" << listing;
  }
  // Needs the docx module for Python. The paragraphs are joined with "|", so the match also shows
  // that the heading and the text are two neighbouring paragraphs.
  const std::string docx_text = sh("/usr/bin/python3 -c 'import docx,sys; print(\"|\".join(p.text for p in docx.Document(sys.argv[1]).paragraphs))' '" +
                                   (proj / "outputs/a.docx").string() + "'");
  EXPECT_NE(docx_text.find("Heading|A paragraph with emphasis."), std::string::npos) << docx_text;
  EXPECT_NE(sh("unzip -p '" + (proj / "outputs/a.odt").string() + "' content.xml").find("Heading"), std::string::npos);
  // The system queues connections on a listening socket even before accept is called. One made
  // during any of the runs above would still be waiting here, and EAGAIN confirms that the queue
  // was empty rather than the call broken.
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);  // nobody came for the picture
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

}  // namespace
}  // namespace halm::projects
