// Bot folders: ids, manifests (against Python's json module), the corpus copy
// and its filters, the containment refusals, the corpus swap, the delete
// marker and the reveal through a FileManager1 peer on a private bus.
#include "agent/bot_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "agent/fs_tree.h"
#include "agent_test_util.h"
#include "support/file_manager_peer.h"

namespace halm::agent::bot_bundle {
namespace {

using testing::BotHome;
using testing::python;
using testing::read_file;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// The listings below depend on these texts: the instructions are 9 bytes, and with the name Helper
// and mode "none" the manifest comes to 158 bytes. Changing either means changing the expected
// sizes.
ScaffoldSpec spec(std::string id, std::string mode = "none") {
  ScaffoldSpec s;
  s.bot_id = std::move(id);
  s.name = "Helper";
  s.instructions = "Be kind.\n";
  s.corpus_mode = std::move(mode);
  return s;
}

TEST(BotIds, Table) {
  BotHome h;
  // 80 characters is the longest id accepted. The case with an accented letter before 81 others
  // breaks both rules and expects the illegal character error, which fixes the order: characters
  // are checked before length.
  const std::string l80(80, 'a'), l81(81, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "bot_id is empty"},
      {"a b", "bot_id has illegal chars: a b"},
      {l81, "bot_id too long"},
      {"é" + l81, "bot_id has illegal chars: é" + l81},
      {"../x", "bot_id has illegal chars: ../x"},
      {"a/b", "bot_id has illegal chars: a/b"},
      {".hidden", "bot_id has illegal chars: .hidden"},
      {l80, ""},
      {"Ab-_09zZ", ""},
  };
  // An empty error text marks an id that must be accepted.
  for (const auto& [id, err] : cases) {
    auto d = bot_dir(id, h.env);
    if (err.empty()) {
      ASSERT_TRUE(d) << id << ": " << d.error();
      EXPECT_EQ(*d, h.bots() / id);
    } else {
      ASSERT_FALSE(d) << id;
      EXPECT_EQ(d.error(), err);
    }
  }
  // Only bot_dir has run here, so resolving an id also creates the bots folder.
  EXPECT_TRUE(std::filesystem::is_directory(h.bots()));
  // A reader that knows no variable at all leaves nothing to derive a data root from.
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(bot_dir("a", none).error(), "app data root unavailable");
}

TEST(BotFilters, Table) {
  // Excluded folder names match a whole path component, so Dist2 passes, while Build and TARGET
  // below are refused whatever their case. The drive-like C:/x passes this filter but not
  // is_admitted_entry.
  for (const char* p : {"", "a.md", "corpus/sub/x.pdf", "C:/x", "Dist2/a"}) EXPECT_TRUE(is_packable_path(p)) << p;
  for (const char* p : {"/a", ".git/x", "a/.env", "Build/x.md", "a/node_modules/b.js", ".gitignore", "notes/.old.md",
                        "./a", "a/../b", "x/TARGET/y", "venv", ".DS_Store"})
    EXPECT_FALSE(is_packable_path(p)) << p;
  for (const char* p : {"a.md", "B.TXT", "x/y.Markdown", "c.csv", "d.PDF", "e.yml", "f.yaml", "g.json", "h.text"})
    EXPECT_TRUE(is_corpus_file(p)) << p;
  // A leading dot does not start an extension, so .md alone has none, and of several extensions
  // the last decides, so a.md.bak is refused.
  for (const char* p : {"x.docx", ".md", "md", "a.", "a.md.bak", "dir/", "tool.exe"}) EXPECT_FALSE(is_corpus_file(p)) << p;
  // The folder name must match as a whole component and in exact case.
  EXPECT_TRUE(is_under_corpus("corpus/a.md"));
  EXPECT_FALSE(is_under_corpus("corpus2/a.md"));
  EXPECT_FALSE(is_under_corpus("Corpus/a.md"));
  // Entries from a bundle pass an allow list: the manifest, the instructions, and certain
  // extensions in each of three folders. Doubled and trailing slashes are tolerated.
  for (const char* p : {"bot.json", "instructions.md", "prompts/a.md", "prompts/x/y.json", "examples/e.jsonl",
                        "examples/a/b.md", "corpus/Report.PDF", "corpus/a//b.md", "corpus/"
                                                                                  "x.md/"})
    EXPECT_TRUE(is_admitted_entry(p)) << p;
  // Case counts for prompts, where x.MD is refused, but not for corpus extensions, where
  // Report.PDF is admitted above. Dot components are refused even where the path would resolve to
  // an allowed place.
  for (const char* p : {"notes.txt", "prompts/logo.png", "Prompts/x.md", "corpus/tool.exe", "scripts/run.ps1", ".env",
                        "prompts/x.MD", "../evil.md", "/etc/x.md", "C:/x/bot.json", "./bot.json", "corpus/../../x.md",
                        "corpus/.h.md", "corpus/build/a.md", "examples/x.json", "corpus"})
    EXPECT_FALSE(is_admitted_entry(p)) << p;
  // The folder and extension are right, so only the length of the name can cause this refusal.
  EXPECT_FALSE(is_admitted_entry("corpus/" + std::string(5000, 'a') + ".md"));
}

// The manifest in the layout of json.dumps(indent=2, sort_keys=True, ensure_ascii=False).
std::string python_pretty(const std::string& json) {
  auto r = python("import json,sys; sys.stdout.write(json.dumps(json.loads(sys.argv[1]), indent=2, sort_keys=True, "
                  "ensure_ascii=False))",
                  {json});
  // An EXPECT, because ASSERT macros return without a value and cannot be used in a function that
  // returns a string.
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(BotScaffold, ManifestsMatchPythonsSortedLayout) {
  BotHome h;
  ScaffoldSpec plain = spec("plain");
  ASSERT_TRUE(scaffold(plain, h.env));
  const std::string text = read_file(h.bot("plain") / "bot.json");
  EXPECT_EQ(text,
            "{\n  \"corpus\": {\n    \"mode\": \"none\"\n  },\n  \"instructions_file\": \"instructions.md\",\n"
            "  \"kind\": \"halm-bot\",\n  \"mode\": \"chat\",\n  \"name\": \"Helper\",\n  \"version\": 2\n}");
  // Parsing the text and dumping it again gives the same bytes only if it already had Python's
  // layout. The literal above pins the values, this pins the format.
  EXPECT_EQ(text, python_pretty(text));

  ScaffoldSpec odd = spec("odd", "linked");
  // Python escapes the quote, the backslash and control characters below 0x20, but with
  // ensure_ascii off it leaves 0x7f, the closing tag and the emoji as they are. The manifest
  // writer has to make the same choices.
  odd.name = "Zoë \"the\" \\ bot\t\x01\x7f </script> 🦊";
  // An empty source is still written as a key with an empty string, unlike an unset one, which
  // leaves no key.
  odd.corpus_source = "";
  odd.welcome_message = "Hi!\n";
  odd.suggested_questions = std::vector<std::string>{"x", "", "line\nbreak \u2028"};
  odd.expose_mcp = true;
  ASSERT_TRUE(scaffold(odd, h.env));
  const std::string odd_text = read_file(h.bot("odd") / "bot.json");
  EXPECT_EQ(odd_text, python_pretty(odd_text));
  EXPECT_NE(odd_text.find("\"source\": \"\""), std::string::npos);
  EXPECT_NE(odd_text.find("\"exposeMcp\": true"), std::string::npos);
  EXPECT_NE(odd_text.find("\\u0001"), std::string::npos);
  EXPECT_EQ(read_file(h.bot("odd") / "prompts/welcome.md"), "Hi!\n");
  const std::string questions = read_file(h.bot("odd") / "prompts/suggested.json");
  EXPECT_EQ(questions, python_pretty(questions));
  // The blank question is kept as an empty string and not filtered out.
  EXPECT_EQ(questions.substr(0, 14), "[\n  \"x\",\n  \"\",");

  // Blank welcome, no questions, exposeMcp false, "Owned" (capital O): no files, no keys, no copy.
  ScaffoldSpec quiet = spec("quiet", "Owned");
  quiet.welcome_message = " \n\t ";
  quiet.suggested_questions = std::vector<std::string>{};
  quiet.expose_mcp = false;
  // This folder holds the new bot, and mode "owned" would refuse it. The capital O means the mode
  // is not taken as owned, so the source is neither checked nor copied.
  quiet.corpus_source = h.dir.path().string();
  auto r = scaffold(quiet, h.env);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files_copied, 0u);
  // One byte more than the 158 of mode "none": the five letters of "Owned" are written to the
  // manifest as given.
  EXPECT_EQ(tree(h.bot("quiet")), (std::vector<std::string>{"bot.json f 159", "corpus d", "instructions.md f 9",
                                                            "prompts d"}));
  EXPECT_EQ(serialize_scaffold_result(*r),
            "{\"botId\":\"quiet\",\"folderPath\":\"" + h.bot("quiet").string() + "\",\"filesCopied\":0}");
}

TEST(BotScaffold, OwnedCopyTakesOnlyPackableCorpusFiles) {
  BotHome h;
  TempDir src;
  // Each file holds its own path as content, so its size is the length of that path: sub/d.pdf
  // gives 9 bytes.
  for (const char* f : {"a.md", "B.TXT", "x.docx", ".env", "notes/.hidden.md", "node_modules/r.md", "Build/c.md",
                        "sub/d.pdf"})
    write_file(src / f, f);
  // Both links point at things that would be copied under their real names, so leaving them out is
  // due to their being links.
  ASSERT_EQ(::symlink((src / "a.md").c_str(), (src / "link.md").c_str()), 0);
  ASSERT_EQ(::symlink((src / "sub").c_str(), (src / "linkdir").c_str()), 0);
  ScaffoldSpec s = spec("owner", "owned");
  s.corpus_source = src.path().string();
  auto r = scaffold(s, h.env);
  ASSERT_TRUE(r) << r.error();
  // Counts files only: a.md, B.TXT and sub/d.pdf, but not the folder sub.
  EXPECT_EQ(r->files_copied, 3u);
  EXPECT_EQ(tree(h.bot("owner") / "corpus"),
            (std::vector<std::string>{"B.TXT f 5", "a.md f 4", "sub d", "sub/d.pdf f 9"}));
  EXPECT_NE(read_file(h.bot("owner") / "bot.json").find("\"mode\": \"owned\""), std::string::npos);

  // Again: refused, nothing changed.
  const auto before = tree(h.bots());
  EXPECT_EQ(scaffold(s, h.env).error(), "bot folder already exists: " + h.bot("owner").string());
  // A plain file under the bot's name blocks the id just as a folder does.
  write_file(h.bots() / "plainfile", "x");
  EXPECT_EQ(scaffold(spec("plainfile"), h.env).error(), "bot folder already exists: " + h.bot("plainfile").string());
  std::filesystem::remove(h.bots() / "plainfile");
  EXPECT_EQ(tree(h.bots()), before);

  // A source that is not there fails after the manifest is written.
  ScaffoldSpec gone = spec("gone", "owned");
  gone.corpus_source = (src / "nope").string();
  EXPECT_EQ(scaffold(gone, h.env).error(), "corpus source not a directory: " + (src / "nope").string());
  // The folder and its manifest stay after this error, unlike with the containment refusal in the
  // next test, which comes before anything is created.
  EXPECT_TRUE(std::filesystem::exists(h.bot("gone") / "bot.json"));
  EXPECT_TRUE(std::filesystem::exists(h.bot("gone") / "instructions.md"));
  // For scaffold an empty owned source is an error, while set_corpus takes a blank one as a
  // request to clear the corpus.
  ScaffoldSpec empty = spec("emptysrc", "owned");
  empty.corpus_source = "";
  EXPECT_EQ(scaffold(empty, h.env).error(), "corpus source not a directory: ");
}

TEST(BotScaffold, ASourceHoldingTheNewBotIsRefusedBeforeAnythingIsCreated) {
  BotHome h;
  // Gives the bots folder a neighbour with a document that a copy into itself could damage.
  write_file(h.bot("other") / "corpus/doc.md", "doc");
  // Lists the whole temp folder, not just the bots, because the sources below reach up to its
  // root.
  const auto before = tree(h.dir.path());
  const std::string text_tail =
      ") contains the bot's own folder; copying it would copy the destination into itself and destroy every bot's "
      "corpus on the way";
  // Three ancestors of the new bot's folder, each one or more levels higher. Being an ancestor at
  // any distance must be enough for the refusal.
  for (const auto& source : {h.bots(), h.data_root(), h.dir.path()}) {
    ScaffoldSpec s = spec("loopy", "owned");
    s.corpus_source = source.string();
    EXPECT_EQ(scaffold(s, h.env).error(), "corpus source (" + source.string() + text_tail);
  }
  EXPECT_EQ(tree(h.dir.path()), before);
  // Another bot's folder does not hold the new one.
  ScaffoldSpec s = spec("fine", "owned");
  s.corpus_source = h.bot("other").string();
  EXPECT_EQ(scaffold(s, h.env).value().files_copied, 1u);
}

TEST(BotCorpus, SetCorpusValidatesEveryModeAndSwapsAnOwnedCopyIn) {
  BotHome h;
  TempDir src;
  write_file(src / "a.md", "a");
  write_file(src / "deep/b.txt", "b");
  write_file(src / "c.exe", "c");
  // The bot must exist before its corpus can be set, whereas folder_exists answers false without
  // an error and folder_path gives the path of a bot that is not there.
  EXPECT_EQ(set_corpus("nobot", CorpusSpec{"none", std::nullopt}, h.env).error(),
            "bot folder missing: " + h.bot("nobot").string());
  EXPECT_FALSE(folder_exists("nobot", h.env).value());
  EXPECT_EQ(folder_path("nobot", h.env).value(), h.bot("nobot").string());

  ASSERT_TRUE(scaffold(spec("b"), h.env));
  // The spaces around the path must be trimmed before the folder is opened.
  const std::string padded = "  " + src.path().string() + "  ";
  auto first = set_corpus("b", CorpusSpec{"owned", padded}, h.env);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(serialize_set_corpus_result(*first),
            "{\"botId\":\"b\",\"folderPath\":\"" + h.bot("b").string() + "\",\"filesCleared\":0,\"filesCopied\":2}");
  auto second = set_corpus("b", CorpusSpec{"owned", src.path().string()}, h.env);
  ASSERT_TRUE(second);
  // Two files cleared, a.md and deep/b.txt; the folder deep is not counted.
  EXPECT_EQ(second->files_cleared, 2u);
  // The manifest is still 158 bytes, where mode "owned" would make it 159: set_corpus changes the
  // corpus folder and leaves bot.json alone.
  EXPECT_EQ(tree(h.bot("b")), (std::vector<std::string>{"bot.json f 158", "corpus d", "corpus/a.md f 1", "corpus/deep d",
                                                        "corpus/deep/b.txt f 1", "instructions.md f 9", "prompts d"}));

  struct Refusal {
    CorpusSpec corpus;
    std::string error;
  };
  const std::string inside = "corpus source is inside the bot's own folder (" + (h.bot("b") / "corpus").string() +
                             "); setting the corpus empties corpus/ first, so this would delete the very documents it "
                             "was asked to copy";
  // The source is checked in every mode, even in "linked" and "none", where nothing would be
  // copied. Each refusal has to come before the old corpus is cleared, as the equal listings
  // afterwards show.
  const Refusal refusals[] = {
      {{"linked", (h.bot("b") / "corpus").string()}, inside},
      {{"owned", h.bots().string()},
       "corpus source (" + h.bots().string() +
           ") contains the bot's own folder; copying it would copy the destination into itself and destroy every "
           "bot's corpus on the way"},
      {{"none", (src / "nope").string()}, "corpus source not a directory: " + (src / "nope").string()},
  };
  const auto before = tree(h.bot("b"));
  for (const auto& r : refusals) EXPECT_EQ(set_corpus("b", r.corpus, h.env).error(), r.error);
  EXPECT_EQ(tree(h.bot("b")), before);

  // Blank source: cleared, nothing copied; "none" too.
  auto blank = set_corpus("b", CorpusSpec{"owned", "   "}, h.env);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->files_cleared, 2u);
  EXPECT_EQ(blank->files_copied, 0u);
  // The listing is empty for a missing folder as well as an empty one; the check after it shows
  // that corpus itself remains.
  EXPECT_EQ(tree(h.bot("b") / "corpus"), std::vector<std::string>{});
  // No temporary sibling is left behind by any of it.
  EXPECT_EQ(tree(h.bot("b")), (std::vector<std::string>{"bot.json f 158", "corpus d", "instructions.md f 9", "prompts d"}));
}

// Run as an unprivileged child: a file it cannot read fails the copy part way.
int failed_copy_child() {
  // Root ignores permission bits and could read the file made unreadable below. The temp folders
  // come after the drop so that the child owns them. Status 3 tells a failed drop from a failed
  // check, which gives 1.
  if (!testing::drop_root()) return 3;
  BotHome h;
  TempDir good, bad;
  // The old corpus, which must still be there after the second copy fails.
  write_file(good / "keep.md", "keep");
  write_file(bad / "a.md", "a");
  write_file(bad / "z.md", "z");
  ::chmod((bad / "z.md").c_str(), 0);
  bool ok = scaffold(spec("b"), h.env).has_value() &&
            set_corpus("b", CorpusSpec{"owned", good.path().string()}, h.env).has_value();
  auto failed = set_corpus("b", CorpusSpec{"owned", bad.path().string()}, h.env);
  // The prefix test makes sure the copy itself failed. A refusal at the start would also leave the
  // old corpus in place, but would prove nothing about the swap.
  if (failed || failed.error().rfind("copy \"", 0) != 0) {
    std::cerr << "the copy did not fail: " << (failed ? "ok" : failed.error()) << "\n";
    ok = false;
  }
  const auto t = tree(h.bot("b"));
  // Neither a.md from the failed copy nor a temporary folder may show up here, whether or not a.md
  // was copied before z.md failed.
  const std::vector<std::string> want = {"bot.json f 158", "corpus d", "corpus/keep.md f 4", "instructions.md f 9",
                                         "prompts d"};
  if (t != want) {
    for (const auto& l : t) std::cerr << "left: " << l << "\n";
    ok = false;
  }
  ::chmod((bad / "z.md").c_str(), 0600);
  return ok ? 0 : 1;
}

TEST(BotCorpus, AFailedOwnedCopyLeavesTheOldCorpusWhole) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so the
  // drop of privileges happens in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports only through its exit status. Its function returns before exit is called,
  // since exit does not unwind the stack and the temp folders would otherwise stay behind.
  EXPECT_EXIT(std::exit(failed_copy_child()), ::testing::ExitedWithCode(0), "");
}

TEST(BotFolders, CorpusPathExistsAndDeleteWithItsMarker) {
  BotHome h;
  // For linked and none the id is not looked at, so an illegal one passes, and the linked source
  // comes back untrimmed. Only an answer that lies inside the bot folder needs a valid id.
  EXPECT_EQ(corpus_path("bad id", "linked", " /x ", h.env).value(), " /x ");
  EXPECT_EQ(corpus_path("bad id", "linked", std::nullopt, h.env).value(), "");
  EXPECT_EQ(corpus_path("bad id", "none", "/x", h.env).value(), "");
  EXPECT_EQ(corpus_path("b1", "owned", std::nullopt, h.env).value(), (h.bot("b1") / "corpus").string());
  // An unknown mode falls back to the bot's own corpus folder.
  EXPECT_EQ(corpus_path("b1", "whatever", std::nullopt, h.env).value(), (h.bot("b1") / "corpus").string());
  EXPECT_EQ(corpus_path("bad id", "owned", std::nullopt, h.env).error(), "bot_id has illegal chars: bad id");

  // Deleting a bot that is not there counts as success.
  EXPECT_TRUE(delete_folder("missing", h.env));
  std::filesystem::create_directories(h.bot("nomarker/sub"));
  // A folder named bot.json is not a marker, so its presence does not allow the delete.
  std::filesystem::create_directories(h.bot("dirmarker/bot.json"));
  write_file(h.bots() / "file", "x");
  EXPECT_FALSE(folder_exists("file", h.env).value());
  for (const char* id : {"nomarker", "dirmarker"})
    EXPECT_EQ(delete_folder(id, h.env).error(), "refusing to delete — no bot.json marker at " + h.bot(id).string());
  EXPECT_TRUE(folder_exists("nomarker", h.env).value());

  // A link inside the bot folder is removed, never followed.
  TempDir outside;
  write_file(outside / "precious.md", "keep me");
  ASSERT_TRUE(scaffold(spec("doomed"), h.env));
  // Placed in a bot with a valid marker, so the delete goes ahead and meets the link.
  ASSERT_EQ(::symlink(outside.path().c_str(), (h.bot("doomed") / "corpus/link").c_str()), 0);
  ASSERT_TRUE(delete_folder("doomed", h.env));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(h.bot("doomed"))));
  EXPECT_EQ(read_file(outside / "precious.md"), "keep me");
}

TEST(BotFolders, RemoveTreeNeverFollowsLinksAndHandlesDepth) {
  TempDir t;
  std::filesystem::path deep = t / "top";
  // A chain 300 folders deep here and 50 folders side by side below: the removal has to cope with
  // both shapes in one call.
  for (int i = 0; i < 300; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  write_file(deep / "f.md", "x");
  write_file(t / "outside/keep.md", "k");
  // The link sits inside the tree to remove and its target next to it, so following it would
  // delete keep.md.
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "top/d/link").c_str()), 0);
  for (int i = 0; i < 50; ++i) write_file(t / ("top/wide" + std::to_string(i) + "/f"), "x");
  ASSERT_TRUE(fs_tree::remove_tree(t / "top"));
  EXPECT_EQ(tree(t.path()), (std::vector<std::string>{"outside d", "outside/keep.md f 1"}));
  // A path that does not exist is success, so a caller need not check first.
  EXPECT_TRUE(fs_tree::remove_tree(t / "nothing-here"));
}

TEST(BotFolders, ShowInFolderGoesThroughFileManager1) {
  BotHome h;
  // The missing folder is reported before any bus is needed; none has been set up yet.
  EXPECT_EQ(show_in_folder("b", h.env).error(), "bot folder missing: " + h.bot("b").string());
  ASSERT_TRUE(scaffold(spec("b"), h.env));

  TempDir t;
  bus_peer::PrivateBus bus(t.path());
  ASSERT_GT(bus.pid, 0);
  ASSERT_FALSE(bus.address.empty());
  // The environment belongs to the whole process, so the old values must come back however the
  // test ends. The object has to be created before the first setenv below, or it would save the
  // changed values.
  struct Restore {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    Restore() {
      for (const char* n : {"DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_DIRS", "XDG_DATA_HOME"}) {
        const char* v = std::getenv(n);
        saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      }
    }
    ~Restore() {
      for (const auto& [n, v] : saved) {
        // An unset variable is removed again and not set to an empty string, which would be a
        // different state.
        if (v) ::setenv(n.c_str(), v->c_str(), 1);
        else ::unsetenv(n.c_str());
      }
    }
  } restore;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  bus_peer::FakeFileManager fm;
  // The peer must be on the bus before the call that is meant to reach it.
  fm.start(bus.address);
  auto r = show_in_folder("b", h.env);
  EXPECT_TRUE(r) << r.error();
  // Exactly one request, with the bot folder as a file URI.
  EXPECT_EQ(fm.seen(), (std::vector<std::string>{"ShowFolders file://" + h.bot("b").string()}));
  fm.finish();
  // No file manager and no bus at all: both reasons, under the old prefix.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (t.path() / "no-bus").string()).c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (t.path() / "nodata").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (t.path() / "nodata").c_str(), 1);
  // Whether something else on the machine can still open the folder is not fixed, so success is
  // accepted and only the prefix of an error is checked.
  auto none = show_in_folder("b", h.env);
  if (!none) {
    EXPECT_EQ(none.error().rfind("explorer: ", 0), 0u) << none.error();
  }
}

}  // namespace
}  // namespace halm::agent::bot_bundle
