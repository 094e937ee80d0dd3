// Agent corpora: the chunker, the walk and its skip rules, the chunk rows in a
// real docs store (read back with the sqlite3 CLI), and the file reads the
// page may make.
#include "agent/agent_corpus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "agent_test_util.h"
#include "storage/storage_test_util.h"

namespace halm::agent::corpus {
namespace {

using testing::BotHome;
using testing::TempDir;
using testing::write_file;
using storage::Domain;

// Dumps chunk rows as the sqlite3 CLI prints them: columns split by "|", one row a line, sorted by
// document and chunk number. The last column is 1 for a live row and 0 for a soft-deleted one. The
// default filter "1" lets every row through, deleted ones included.
std::string rows(const test::OpenStores& s, const std::string& where = "1") {
  auto r = halm::testing::run_tool({"sqlite3", s.file(Domain::Docs).string(),
                                    "SELECT doc_id, chunk_idx, range_start, range_end, length(text), "
                                    "deleted_at IS NULL FROM doc_chunks WHERE " +
                                        where + " ORDER BY doc_id, chunk_idx"});
  return r.out;
}

TEST(AgentCorpusChunks, Table) {
  // The sizes steer where a chunk closes: 1500 + 2 for the blank line + 600 gives 2102 bytes, and
  // the 300 that follow then start at 2104 and end at 2404.
  const std::string a1500(1500, 'a'), b600(600, 'b'), c300(300, 'c'), x2000(2000, 'x');
  struct Case {
    const char* label;
    std::string text;
    // Length is that of the trimmed text, while start and end are byte offsets into the source
    // with the end exclusive, so the two can differ. In the Unicode case U+00A0 takes 2 bytes, the
    // space 1, "x" 1 and U+3000 3: a text of 1 byte with the range 0 to 7.
    std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> chunks;  // length, start, end
  };
  const Case cases[] = {
      {"1500 + 600 close one chunk of 2102", a1500 + "\n\n" + b600, {{2102, 0, 2102}}},
      {"a third paragraph starts the next", a1500 + "\n\n" + b600 + "\n\n" + c300, {{2102, 0, 2102}, {300, 2104, 2404}}},
      {"blank runs are trimmed away", "a\n\n\n\nb", {{4, 0, 6}}},
      {"a chunk that starts after extra line feeds points at the first of them", x2000 + "\n\n\nb",
       {{2000, 0, 2000}, {1, 2002, 2004}}},
      {"a trailing blank paragraph", "abc\n\n", {{3, 0, 5}}},
      {"CRLF has no paragraph break", "a\r\n\r\nb", {{6, 0, 6}}},
      {"leading Unicode blanks stay inside the range", "\u00a0 x\u3000", {{1, 0, 7}}},
      {"white space only", " \n\n \t\n\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    auto got = chunk_text(c.text);
    // Must stop the test rather than merely record a failure, because the loop below indexes both
    // lists by the same i.
    ASSERT_EQ(got.size(), c.chunks.size()) << c.label;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text.size(), std::get<0>(c.chunks[i])) << c.label;
      EXPECT_EQ(got[i].range_start, std::get<1>(c.chunks[i])) << c.label;
      EXPECT_EQ(got[i].range_end, std::get<2>(c.chunks[i])) << c.label;
    }
  }
  // Paragraphs are trimmed one by one before being joined again with a single blank line, so
  // blanks inside a chunk's source can vanish too.
  EXPECT_EQ(chunk_text("x\n\n  y  ")[0].text, "x\n\ny");
}

TEST(AgentCorpusIndex, IndexesWhatTheRulesAdmitAndReportsTheRest) {
  test::OpenStores s;
  TempDir t;
  const auto d = t.path() / "docs";
  write_file(d / "Notes.MD", "# notes\n\nsecond");
  write_file(d / "data.Json", "{\"a\":1}");
  write_file(d / "sub/deep.txt", std::string(1500, 'p') + "\n\n" + std::string(600, 'q') + "\n\n" + "tail");
  // Exactly at the limit, so it is admitted. Being one paragraph, it also shows that a long
  // paragraph is not split: it ends up as a single chunk of 1,000,000 bytes.
  write_file(d / "exact.md", std::string(1'000'000, 'e'));
  write_file(d / "big.md", std::string(1'000'001, 'e'));
  // Admitted by its name but yields no chunk, so it is neither counted as indexed nor reported as
  // skipped.
  write_file(d / "blank.txt", " \n\t\n");
  // The explicit length of 5 covers "ok " and two bytes that can't occur in UTF-8, so the read
  // fails and is reported.
  write_file(d / "bad.txt", std::string("ok \xff\xfe", 5));
  // Names turned down by the rules leave no entry in the skipped list, unlike files that were
  // admitted and then failed. The odd capitals in two of the folder names show that their match
  // ignores case.
  for (const char* skipped : {"notes.markdown.bak", ".hidden.md", ".git/x.md", "Node_Modules/y.md", "build/z.md",
                              "target/t.md", "DIST/u.md", "venv/v.md", "noext", "paper.pdf"})
    write_file(d / skipped, "text");
  // A link back to the top folder ends the walk there; a dangling one is passed over.
  ASSERT_EQ(::symlink("..", (d / "sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.md", (d / "dangling.md").c_str()), 0);
  // A link to a folder elsewhere in the tree is followed, so deep.txt is indexed a second time
  // under its own document id, "linked/deep.txt".
  ASSERT_EQ(::symlink((d / "sub").c_str(), (d / "linked").c_str()), 0);

  auto st = index_folder("a1", d.string(), s.pool);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->files_indexed, 5u);   // Notes.MD, data.Json, deep.txt twice (through the link), exact.md
  EXPECT_EQ(st->chunks_written, 7u);  // deep.txt makes two chunks each time
  std::vector<std::string> skipped = st->skipped;
  // Sorted first, so that the check doesn't depend on the order in which the walk meets the files.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"bad.txt — read: stream did not contain valid UTF-8",
                                               "big.md — file too large (1000001 bytes > 1000000)"}));
  EXPECT_EQ(rows(s),
            "agent:a1:Notes.MD|0|0|15|15|1\n"
            "agent:a1:data.Json|0|0|7|7|1\n"
            "agent:a1:exact.md|0|0|1000000|1000000|1\n"
            "agent:a1:linked/deep.txt|0|0|2102|2102|1\n"
            "agent:a1:linked/deep.txt|1|2104|2108|4|1\n"
            "agent:a1:sub/deep.txt|0|0|2102|2102|1\n"
            "agent:a1:sub/deep.txt|1|2104|2108|4|1\n");
  EXPECT_EQ(serialize_corpus_index_stats(tools::CorpusIndexStats{"a1", 1, 2, {"x — y"}}),
            R"({"agent_id":"a1","files_indexed":1,"chunks_written":2,"skipped":["x — y"]})");

  // Again after a file went and another shrank to one chunk: their old rows stay deleted.
  std::filesystem::remove(d / "data.Json");
  // The file had chunks 0 and 1 and now makes only chunk 0. If indexing merely overwrote the rows
  // it writes, the old chunk 1 would stay live.
  write_file(d / "sub/deep.txt", "short now");
  std::filesystem::remove(d / "linked");
  auto again = index_folder("a1", d.string(), s.pool);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files_indexed, 3u);
  EXPECT_EQ(rows(s, "deleted_at IS NULL"),
            "agent:a1:Notes.MD|0|0|15|15|1\n"
            "agent:a1:exact.md|0|0|1000000|1000000|1\n"
            "agent:a1:sub/deep.txt|0|0|9|9|1\n");
  // Old rows are marked, not removed. The size is that of the printed text, so this only asks for
  // at least one deleted row.
  EXPECT_EQ(rows(s, "deleted_at IS NOT NULL").size() > 0, true);
}

TEST(AgentCorpusIndex, AgentsWithLookAlikeIdsStayApart) {
  test::OpenStores s;
  TempDir t;
  write_file(t.path() / "one/a.md", "one");
  write_file(t.path() / "two/b.md", "two");
  ASSERT_TRUE(index_folder("a_1", (t.path() / "one").string(), s.pool));
  ASSERT_TRUE(index_folder("ab1", (t.path() / "two").string(), s.pool));
  // A LIKE prefix "agent:a_1:%" would take ab1's chunks too.
  EXPECT_EQ(clear_corpus("a_1", s.pool).value_or(99), 1u);
  // Indexing again replaces this agent's earlier rows, so that path has to keep to the exact id as
  // well: ab1's row must come through it still live.
  ASSERT_TRUE(index_folder("a_1", (t.path() / "one").string(), s.pool));
  EXPECT_EQ(rows(s, "deleted_at IS NULL"), "agent:a_1:a.md|0|0|3|3|1\nagent:ab1:b.md|0|0|3|3|1\n");
  // Counts 1 again although the file has by now been indexed twice: the earlier, already cleared
  // copy adds nothing.
  EXPECT_EQ(clear_corpus("a_1", s.pool).value_or(99), 1u);
  EXPECT_EQ(rows(s, "deleted_at IS NULL"), "agent:ab1:b.md|0|0|3|3|1\n");
}

TEST(AgentCorpusIndex, RefusalsChangeNothing) {
  test::OpenStores s;
  TempDir t;
  write_file(t.path() / "f.md", "x");
  EXPECT_EQ(index_folder("a", (t.path() / "f.md").string(), s.pool).error(), "not a directory: " + (t.path() / "f.md").string());
  EXPECT_EQ(index_folder("a", "/no/such", s.pool).error(), "not a directory: /no/such");
  EXPECT_EQ(index_folder("", t.path().string(), s.pool).error(), "invalid agent_id: ");
  // The colon separates the parts of a document id, as in "agent:a1:Notes.MD". With an id of "a:b"
  // the rows would begin with "agent:a:", just like those of agent "a".
  EXPECT_EQ(index_folder("a:b", t.path().string(), s.pool).error(), "invalid agent_id: a:b");
  EXPECT_EQ(clear_corpus("", s.pool).error(), "invalid agent_id: ");
  EXPECT_EQ(clear_corpus("x:y", s.pool).error(), "invalid agent_id: x:y");
  storage::StorePool empty;
  // The folder itself is fine here, so the error comes from the store. Its prefix names the step
  // that retires the old rows, which clear_corpus reports without that prefix.
  EXPECT_EQ(index_folder("a", t.path().string(), empty).error(),
            "soft_delete_by_prefix: not initialised — call init_storage() first");
  EXPECT_EQ(clear_corpus("a", empty).error(), "not initialised — call init_storage() first");
  // No filter is given, so not even a soft-deleted row may be there.
  EXPECT_EQ(rows(s), "");
}

// Run as an unprivileged child, so that folders can be made unreadable.
int unreadable_folders_child() {
  // Root ignores permission bits, so the checks would mean nothing without the drop. Exit code 3
  // tells a failed drop from a failed check, which gives 1.
  if (!test::drop_root_keeping_stores()) return 3;
  bool ok = true;
  // Reports through stderr and the exit code, since the parent process sees nothing else of this
  // child. It carries on after a failure, so that one run shows all of them.
  auto check = [&](bool c, const std::string& what) {
    if (!c) std::cerr << "failed: " << what << "\n";
    ok = ok && c;
  };
  // Created after the drop, so that the folders belong to the user who changes their modes below.
  test::OpenStores s;
  TempDir t;
  const auto d = t.path() / "docs";
  write_file(d / "a.md", "alpha");
  write_file(d / "locked/b.md", "beta");
  ::chmod((d / "locked").c_str(), 0);
  auto st = index_folder("a", d.string(), s.pool);
  check(st && st->files_indexed == 1, "one file indexed");
  check(st && st->skipped == std::vector<std::string>{"locked — read_dir: Permission denied (os error 13)"},
        "the locked folder is skipped: " + (st ? (st->skipped.empty() ? "" : st->skipped[0]) : st.error()));
  ::chmod(d.c_str(), 0);
  auto top = index_folder("a", d.string(), s.pool);
  check(!top && top.error() == "read_dir: Permission denied (os error 13)",
        "an unreadable top folder fails: " + (top ? "ok" : top.error()));
  // The failed run must give up before it retires any rows; otherwise an unreadable folder would
  // empty the agent's corpus.
  check(rows(s, "deleted_at IS NULL") == "agent:a:a.md|0|0|5|5|1\n", "the old corpus stays");
  CorpusRoots roots;
  // Listing treats the unreadable top folder as empty where indexing fails. The one-element
  // fallback makes an error fail this check instead of passing for an empty list.
  check(list_corpus_pdfs(d.string(), roots).value_or(std::vector<std::string>{"x"}).empty(), "no pdfs, no error");
  ::chmod(d.c_str(), 0700);
  ::chmod((d / "locked").c_str(), 0700);
  // The modes are back by now, the outer folder first because the inner one can't be reached
  // through it before, so that the temporary tree can be removed.
  return ok ? 0 : 1;
}

TEST(AgentCorpusIndex, UnreadableFoldersAreSkippedOrKeepTheOldCorpus) {
  // This style starts the test binary afresh for the child instead of only forking, so threads of
  // the parent can't leave it with held locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The drop of privileges stays in the child. The function returns before exit is called, so its
  // local objects are still destroyed.
  EXPECT_EXIT(std::exit(unreadable_folders_child()), ::testing::ExitedWithCode(0), "");
}

TEST(AgentCorpusFiles, PdfsAreListedByRelativePath) {
  TempDir t;
  write_file(t.path() / "sub/Paper.PDF", "%PDF");
  write_file(t.path() / "a.pdf", "%PDF");
  write_file(t.path() / "node_modules/x.pdf", "%PDF");
  write_file(t.path() / "notes.md", "x");
  CorpusRoots roots;
  auto l = list_corpus_pdfs(t.path().string(), roots);
  ASSERT_TRUE(l);
  std::vector<std::string> got = *l;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.pdf", "sub/Paper.PDF"}));
  EXPECT_EQ(list_corpus_pdfs("/no/such", roots).error(), "not a directory: /no/such");
}

TEST(AgentCorpusFiles, ReadsOnlyCorpusFilesBelowRegisteredFoldersOrBots) {
  BotHome home;
  TempDir t;
  const auto corpus = t.path() / "corpus";
  // The length is given because the NUL would end the string early. NUL and 0xff also show that
  // the bytes come back unchanged, with no demand for UTF-8.
  write_file(corpus / "paper.pdf", std::string("%PDF\0\xff", 6));
  write_file(corpus / "empty.md", "");
  write_file(corpus / "secret.key", "k");
  write_file(t.path() / "outside.md", "o");
  write_file(home.bots() / "b1/corpus/doc.md", "bot doc");
  ASSERT_EQ(::symlink((t.path() / "outside.md").c_str(), (corpus / "escape.md").c_str()), 0);
  CorpusRoots roots;
  const std::string pdf = (corpus / "paper.pdf").string();
  EXPECT_EQ(read_file_bytes(pdf, roots, home.env).error(), "path outside the agent corpus folders: " + pdf);

  // Listing is also what registers the folder in roots: the same read that was refused just above
  // succeeds after it.
  ASSERT_TRUE(list_corpus_pdfs(corpus.string(), roots));
  EXPECT_EQ(read_file_bytes(pdf, roots, home.env).value_or("?"), std::string("%PDF\0\xff", 6));
  EXPECT_EQ(read_file_bytes((corpus / "empty.md").string(), roots, home.env).value_or("?"), "");
  // This folder was never listed; a bot's corpus is found through the home environment instead.
  EXPECT_EQ(read_file_bytes((home.bots() / "b1/corpus/doc.md").string(), roots, home.env).value_or("?"), "bot doc");
  // Through a ".." or a link, what counts is where the file really is.
  EXPECT_EQ(read_file_bytes((corpus / "escape.md").string(), roots, home.env).error(),
            "path outside the agent corpus folders: " + (corpus / "escape.md").string());
  EXPECT_EQ(read_file_bytes((corpus / "../outside.md").string(), roots, home.env).error(),
            "path outside the agent corpus folders: " + (corpus / "../outside.md").string());
  EXPECT_EQ(read_file_bytes((corpus / "secret.key").string(), roots, home.env).error(),
            "not a corpus file: " + (corpus / "secret.key").string());
  EXPECT_EQ(read_file_bytes(corpus.string(), roots, home.env).error(), "not a file: " + corpus.string());
  // Also outside the folders, yet the answer is about the kind of file, so that check comes before
  // the one on location. /dev/null below shows that being a regular file is checked earlier still.
  EXPECT_EQ(read_file_bytes("/etc/passwd", roots, home.env).error(), "not a corpus file: /etc/passwd");
  EXPECT_EQ(read_file_bytes("/dev/null", roots, home.env).error(), "not a file: /dev/null");

  // The size limit: 50,000,000 bytes pass, one more does not.
  write_file(corpus / "big.pdf", "");
  // Sets the size without writing the content out; the added bytes read as zeros.
  std::filesystem::resize_file(corpus / "big.pdf", 50'000'001);
  EXPECT_EQ(read_file_bytes((corpus / "big.pdf").string(), roots, home.env).error(), "file too large (50000001 > 50000000)");
  std::filesystem::resize_file(corpus / "big.pdf", 50'000'000);
  EXPECT_EQ(read_file_bytes((corpus / "big.pdf").string(), roots, home.env).value_or("").size(), 50'000'000u);
}

}  // namespace
}  // namespace halm::agent::corpus
