#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/base64.h"
#include "project_test_util.h"
#include "projects/import.h"

namespace halm::projects {
namespace {

namespace fs = std::filesystem;
using namespace testing;

void fake_tool(const fs::path& dir, const std::string& name, const std::string& script) {
  spit(dir / name, "#!/bin/sh\n" + script + "\n");
  ::chmod((dir / name).c_str(), 0755);
}

struct FakeTools {
  TempDir dir;
  FakeTools() { set_tool_search_for_tests(ToolSearch{{dir.path.string()}, dir.path.string()}); }
  ~FakeTools() { set_tool_search_for_tests(std::nullopt); }
};

TEST(ToolProbes, VersionsFromFakeTools) {
  FakeTools tools;
  EXPECT_EQ(tool_status_json(tool_status("pandoc")), R"({"available":false,"version":null})");
  fake_tool(tools.dir.path, "pandoc", "echo 'pandoc 3.1.11'; echo more");
  fake_tool(tools.dir.path, "typst", "echo typst");
  EXPECT_EQ(tool_status_json(tool_status("pandoc")), R"({"available":true,"version":"3.1.11"})");
  EXPECT_EQ(tool_status_json(tool_status("typst")), R"({"available":true,"version":null})");

  EXPECT_EQ(latex_status_json(latex_status()), R"({"available":false,"engine":null,"version":null})");
  fake_tool(tools.dir.path, "lualatex", "echo '  LuaHBTeX 1.17  '");
  EXPECT_EQ(latex_status_json(latex_status()), R"({"available":true,"engine":"lualatex","version":"LuaHBTeX 1.17"})");
  fake_tool(tools.dir.path, "xelatex", "exit 3");
  fake_tool(tools.dir.path, "pdflatex", "echo 'pdfTeX 3.14'");
  EXPECT_EQ(latex_status_json(latex_status()), R"({"available":true,"engine":"pdflatex","version":"pdfTeX 3.14"})");
}

TEST(ToolProbes, SearchOrderAndExtendedPath) {
  FakeTools tools;
  EXPECT_EQ(find_tool_on_path("nothing-like-this"), "nothing-like-this");
  fake_tool(tools.dir.path, "thing", "true");
  EXPECT_EQ(find_tool_on_path("thing"), (tools.dir.path / "thing").string());
  EXPECT_TRUE(extended_tool_path().starts_with("/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:"));
}

TEST(PandocImport, SuffixAndRefusals) {
  const std::pair<const char*, const char*> suffixes[] = {
      {".docx", "docx"}, {"tar.gz", "targz"}, {".", ""}, {"", ""}, {"abcdefghij", "abcdefgh"}};
  for (const auto& [ext, want] : suffixes) EXPECT_EQ(import_suffix(ext), want) << ext;
  EXPECT_EQ(pandoc_import_bytes("aGk=", "md", std::string("Markdown")).error(), "unsupported import reader: Markdown");
  EXPECT_EQ(pandoc_import_bytes("aGk", "md", std::nullopt).error().substr(0, 15), "decode base64: ");
  EXPECT_EQ(pandoc_import_bytes(std::string(69'905'068, 'A'), "md", std::nullopt).error(),
            "file too large to import (max 50MB)");
}

TEST(PandocImport, RealPandocHtmlDocxOdt) {
  auto html = pandoc_import_bytes(base64::encode("<h1>Title</h1><p>Some <b>bold</b> text.</p>"), "html",
                                  std::nullopt);
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ(*html, "# Title\n\nSome **bold** text.\n");
  auto empty = pandoc_import_bytes("", "md", std::string(""));
  ASSERT_TRUE(empty) << empty.error();

  TempDir t;
  spit(t.path / "in.md", "# Heading\n\nA paragraph with *emphasis*.\n");
  for (const char* fmt : {"docx", "odt"}) {
    auto out = t.path / (std::string("doc.") + fmt);
    int st = 0;
    sh("pandoc '" + (t.path / "in.md").string() + "' -o '" + out.string() + "'", &st);
    ASSERT_EQ(st, 0) << fmt;
    auto md = pandoc_import_bytes(base64::encode(slurp(out)), std::string(".") + fmt, std::string(fmt));
    ASSERT_TRUE(md) << fmt << ": " << md.error();
    EXPECT_TRUE(md->starts_with("# ")) << *md;  // odt adds an anchor span inside the heading
    EXPECT_NE(md->find("Heading\n"), std::string::npos) << *md;
    EXPECT_NE(md->find("A paragraph with *emphasis*."), std::string::npos) << *md;
  }
  auto broken = pandoc_import_bytes(base64::encode("not a zip"), "docx", std::string("docx"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("pandoc failed (exit ")) << broken.error();
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("halm-import-")) << e.path();
}

TEST(PandocRun, AllowListAndRealConversion) {
  TempDir t;
  fs::path proj = testing::create_sample(t.path);
  const std::string folder = proj.string();
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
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
  };
  for (const auto& c : refused) {
    auto r = pandoc_run(folder, "source.md", "outputs/out.html", c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error(), c.err);
  }
  EXPECT_FALSE(fs::exists(proj / "outputs" / "out.html"));
  EXPECT_EQ(pandoc_run(folder, "source.md", ".git/hooks/post-commit", {}).error(),
            "path inside .git not allowed: .git/hooks/post-commit");
  EXPECT_EQ(pandoc_run(folder, "missing.md", "built/out.html", {}).error(),
            "input not found: " + (proj / "missing.md").string());
  EXPECT_FALSE(fs::exists(proj / "built"));

  auto vetted = vet_pandoc_args(proj, {"-s", "-t", "html", "--metadata=title:X", "--css=style.css"});
  ASSERT_TRUE(vetted) << vetted.error();
  EXPECT_EQ(*vetted, (std::vector<std::string>{"--standalone", "--to=html", "--metadata=title:X",
                                               "--css=" + (proj / "style.css").string()}));

  auto ok = pandoc_run(folder, "source.md", "built/out.html", {"--to=html", "-s", "--metadata=title:T"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (proj / "built" / "out.html").string());
  EXPECT_NE(slurp(proj / "built" / "out.html").find("<h2"), std::string::npos);
  auto bad = pandoc_run(folder, "source.md", "built/out.x", {"--to=no-such-format"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("pandoc failed (exit ")) << bad.error();
}

}  // namespace
}  // namespace halm::projects
