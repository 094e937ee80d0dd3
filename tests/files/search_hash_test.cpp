// Searching and hashing local files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "common/hash.h"
#include "files/local_fs.h"
#include "files/support.h"

namespace halm::files {
namespace {

using testing::run_capture;
using testing::TempDir;
using testing::uri;
using testing::write_file;

// Keeps the order of the hits, so a comparison of the numbers also checks their order.
std::vector<std::uint32_t> line_numbers(const std::vector<LocalFsSearchHit>& hits) {
  std::vector<std::uint32_t> out;
  for (const auto& h : hits) out.push_back(h.line_number);
  return out;
}

TEST(Search, CaseFoldingAgreesWithPythonLower) {
  TempDir t;
  const std::vector<std::string> lines = {
      "Grüße aus ÄB-Land",  "a line with äb inside", "STRASSE", "straße",     "İstanbul trip",
      "ΣΊΣΥΦΟΣ",            "ΟΔΟΣ ΟΣ",               "Ǆemal",   "KELVIN \u212A", "ẞ capital sharp s",
      "ﬁne ligature",       "plain ascii",
  };
  const std::vector<std::string> queries = {"ÄB", "strasse", "STRASSE", "İSTANBUL", "σίσυφος", "ΟΣ",
                                            "ǅ", "k", "ß", "FI", "ﬁ"};
  std::string body;
  // Each line ends in a newline, so the script's split leaves one empty piece at the end, which
  // its [:-1] drops.
  for (const auto& l : lines) body += l + "\n";
  write_file(t / "tree" / "text.txt", body);
  {
    // The block closes the stream, so the queries are on disk before Python reads them.
    std::ofstream q(t / "queries.txt", std::ios::binary);
    for (const auto& s : queries) q << s << "\n";
  }
  // The independent oracle: Python's str.lower, line by line.
  const std::string script =
      "import sys\n"
      "lines=open(sys.argv[1],encoding='utf-8').read().split('\\n')[:-1]\n"
      "for q in open(sys.argv[2],encoding='utf-8').read().split('\\n')[:-1]:\n"
      "  print(' '.join(str(i+1) for i,l in enumerate(lines) if q.lower() in l.lower()))\n";
  {
    std::ofstream s(t / "oracle.py");
    s << script;
  }
  std::string oracle = run_capture("python3 " + (t / "oracle.py").string() + " " + (t / "tree/text.txt").string() +
                                   " " + (t / "queries.txt").string());
  std::vector<std::string> expected;
  // Python prints a line for every query, an empty one where nothing matched. Keeping the empty
  // entries is what holds expected[i] in step with queries[i].
  std::size_t pos = 0;
  while (pos < oracle.size()) {
    auto nl = oracle.find('\n', pos);
    expected.push_back(oracle.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Guards the indexing below and prints the output when the script itself failed.
  ASSERT_EQ(expected.size(), queries.size()) << oracle;

  // Only the subfolder is searched, so queries.txt and oracle.py beside it add no hits.
  const std::vector<std::string> roots = {(t / "tree").string()};
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto hits = local_fs_search(uri(t / "tree"), roots, queries[i], 200, FsEnv{});
    ASSERT_TRUE(hits) << hits.error();
    std::string got;
    // Builds the same blank-separated form that the script prints, so a line reported twice or out
    // of order fails the comparison.
    for (auto n : line_numbers(*hits)) got += (got.empty() ? "" : " ") + std::to_string(n);
    EXPECT_EQ(got, expected[i]) << "query " << queries[i];
  }
  // The snippet keeps the line's own case.
  auto hits = local_fs_search(uri(t / "tree"), roots, "ÄB", 200, FsEnv{});
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].snippet, "Grüße aus ÄB-Land");
}

// A limit of zero and an empty query are valid and give no hits, not an error.
TEST(Search, LimitsAndEmptyQueries) {
  TempDir t;
  write_file(t / "tree" / "f.txt", "hit one\nhit two\nmiss\n");
  const std::vector<std::string> roots = {(t / "tree").string()};
  FsEnv env;
  EXPECT_EQ(local_fs_search(uri(t / "tree"), roots, "hit", 200, env)->size(), 2u);
  EXPECT_EQ(local_fs_search(uri(t / "tree"), roots, "hit", 1, env)->size(), 1u);
  EXPECT_TRUE(local_fs_search(uri(t / "tree"), roots, "hit", 0, env)->empty());
  EXPECT_TRUE(local_fs_search(uri(t / "tree"), roots, "", 200, env)->empty());
  // The scope is checked before the empty query is answered, so asking for nothing outside the
  // roots is still refused.
  auto out = local_fs_search(uri(t.path()), roots, "", 200, env);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("not in any granted scope"), std::string::npos);
  // A file as the start, or a missing folder in scope: nothing to walk.
  EXPECT_TRUE(local_fs_search(uri(t / "tree" / "f.txt"), roots, "hit", 200, env)->empty());
  EXPECT_TRUE(local_fs_search(uri(t / "tree" / "nope"), roots, "hit", 200, env)->empty());
}

// A file is passed over as a whole, without an error, when it is larger than 5 MiB, has a NUL in
// its first 8192 bytes or is not valid UTF-8.
TEST(Search, WhichFilesAreSearched) {
  TempDir t;
  fs::path tree = t / "tree";
  const std::string needle = "needle";
  auto padded = [&](std::size_t total) {
    std::string s = needle + "\n";
    s.resize(total, 'x');
    return s;
  };
  // The limit is inclusive: 5242880 bytes are searched, one more is not.
  write_file(tree / "exact_limit.txt", padded(5 * 1024 * 1024));
  write_file(tree / "over_limit.txt", padded(5 * 1024 * 1024 + 1));
  std::string nul_inside(8192, 'y');
  nul_inside[8191] = '\0';
  write_file(tree / "nul_8191.txt", nul_inside + "\n" + needle + "\n");
  std::string nul_after(8193, 'y');
  nul_after[8192] = '\0';
  write_file(tree / "nul_8192.txt", nul_after + "\n" + needle + "\n");
  // A lone E9 byte is not UTF-8, so the file gives no hit although the needle itself is plain
  // ASCII.
  write_file(tree / "latin1.txt", needle + " caf\xE9\n");
  // The carriage return must not show up in the snippet, and a last line without a newline still
  // counts.
  write_file(tree / "crlf.txt", "a\r\nneedle\r\nlast needle");
  std::vector<std::string> found;
  auto hits = local_fs_search(uri(tree), {tree.string()}, needle, 200, FsEnv{});
  ASSERT_TRUE(hits);
  for (const auto& h : *hits) found.push_back(fs::path(h.uri.substr(7)).filename().string() + ":" +
                                              std::to_string(h.line_number) + ":" + h.snippet);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"crlf.txt:2:needle", "crlf.txt:3:last needle",
                                             "exact_limit.txt:1:needle", "nul_8192.txt:2:needle"}));
}

TEST(Search, NamedPipeInTheTreeIsPassedOver) {
  // Opening a pipe for reading waits for a writer that never comes.
  TempDir t;
  fs::path tree = t / "tree";
  write_file(tree / "a.txt", "needle\n");
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  // The time limit turns a search that blocks on the pipe into a failed test instead of one that
  // never ends.
  auto r = run_fs_blocking("search", [&]() -> std::expected<std::string, std::string> {
    auto hits = local_fs_search(uri(tree), {tree.string()}, "needle", 200, FsEnv{});
    if (!hits) return std::unexpected(hits.error());
    return serialize_search_hits(*hits);
  }, std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "[{\"uri\":\"" + uri(tree / "a.txt") + "\",\"snippet\":\"needle\",\"line_number\":1}]");
}

// The limit is 200 bytes, not characters, and the ellipsis comes on top of it. With é at bytes 199
// and 200 a cut at 200 would split it, so only 199 bytes are kept.
TEST(Search, SnippetCut) {
  const std::string two_byte = "é";
  const std::string at_199 = std::string(199, 'a') + two_byte + "tail";  // é at bytes 199 and 200
  const std::pair<std::string, std::string> cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…"},
      {at_199, std::string(199, 'a') + "…"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(search_snippet(line), want);
}

// The files of a folder come before its subfolders: top.txt is first although "sub" sorts before
// "top". Entering sub_link would report deep.txt a second time and make three hits.
TEST(Search, WalkOrderAndLinksNotEntered) {
  TempDir t;
  fs::path tree = t / "tree";
  write_file(tree / "sub" / "deep.txt", "match\n");
  write_file(tree / "top.txt", "match\n");
  fs::create_directory_symlink(tree / "sub", tree / "sub_link");
  auto hits = local_fs_search(uri(tree), {tree.string()}, "MATCH", 200, FsEnv{});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].uri, uri(tree / "top.txt"));
  EXPECT_EQ((*hits)[1].uri, uri(tree / "sub" / "deep.txt"));
  EXPECT_EQ(serialize_search_hits({(*hits)[0]}),
            "[{\"uri\":\"" + uri(tree / "top.txt") + "\",\"snippet\":\"match\",\"line_number\":1}]");
}

TEST(Hash, MatchesSha256sum) {
  TempDir t;
  std::string big;
  // The bytes repeat every 251, so neighbouring blocks of a power-of-two size differ and a block
  // read twice or out of place changes the digest. The largest product, 199999 * 7919, still fits
  // in a 32-bit int; a much larger count would overflow.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>((i * 7919) % 251));
  write_file(t / "in" / "big.bin", big);
  write_file(t / "in" / "empty", "");
  write_file(t / "out" / "secret", "s");
  fs::create_symlink(t / "out" / "secret", t / "in" / "link_out");
  const std::vector<std::string> roots = {(t / "in").string()};
  for (const char* name : {"big.bin", "empty"}) {
    auto h = local_fs_hash_file(uri(t / "in" / name), roots, FsEnv{});
    ASSERT_TRUE(h) << h.error();
    // The tool prints the 64 hex digits first and the file name after them.
    std::string want = run_capture("sha256sum " + (t / "in" / name).string()).substr(0, 64);
    EXPECT_EQ(*h, want) << name;
  }
  // The link lies inside the root but is judged by its target, which does not.
  auto out = local_fs_hash_file(uri(t / "in" / "link_out"), roots, FsEnv{});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("not in any granted scope"), std::string::npos);
  // The first word of the error tells the step that failed: a folder fails at "read", a missing
  // file at "open".
  auto dir = local_fs_hash_file(uri(t / "in"), roots, FsEnv{});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "read " + (t / "in").string() + ": Is a directory");
  auto missing = local_fs_hash_file(uri(t / "in" / "nope"), roots, FsEnv{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (t / "in" / "nope").string() + ": No such file or directory");
}

// One call hashes many files: each answered in the order given with the same
// digest and the same error text as the one-file command, a failure never
// failing the others; the answer is the JSON the page reads.
TEST(Hash, ManyFilesPerCallAnswerEachOnItsOwn) {
  TempDir t;
  std::string big;
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>((i * 31) % 253));
  write_file(t / "in" / "a" / "big.bin", big);
  write_file(t / "in" / "b" / "same.bin", big);
  write_file(t / "in" / "empty", "");
  write_file(t / "out" / "secret", "s");
  fs::create_symlink(t / "out" / "secret", t / "in" / "link_out");
  const std::vector<std::string> roots = {(t / "in").string()};
  // The three failures stand between files that can be hashed, so an answer that stopped at the
  // first failure or left entries out would be noticed.
  const std::vector<std::string> uris = {uri(t / "in" / "a" / "big.bin"), uri(t / "in" / "link_out"),
                                         uri(t / "in" / "nope"),          uri(t / "in" / "empty"),
                                         uri(t / "in"),                   uri(t / "in" / "b" / "same.bin")};
  auto v = local_fs_hash_files(uris, roots, FsEnv{});
  // The call as a whole succeeds although some files fail; their errors are in the entries.
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), uris.size());
  for (std::size_t i = 0; i < uris.size(); ++i) {
    const auto& h = (*v)[i];
    EXPECT_EQ(h.uri, uris[i]);
    auto one = local_fs_hash_file(uris[i], roots, FsEnv{});
    // In each entry exactly one of sha256 and error is filled.
    if (one) {
      EXPECT_EQ(h.sha256, *one) << uris[i];
      EXPECT_EQ(h.error, "") << uris[i];
    } else {
      EXPECT_EQ(h.error, one.error()) << uris[i];
      EXPECT_EQ(h.sha256, "") << uris[i];
    }
  }
  // Agreeing with the one-file command would not reveal a mistake both share, so the digest is
  // also compared with sha256sum. Entries 0 and 5 have the same content under different names.
  const std::string want = run_capture("sha256sum " + (t / "in" / "a" / "big.bin").string()).substr(0, 64);
  EXPECT_EQ((*v)[0].sha256, want);
  EXPECT_EQ((*v)[5].sha256, want);
  EXPECT_NE((*v)[1].error.find("not in any granted scope"), std::string::npos);
  // The JSON carries either a sha256 or an error key for a file, not an empty one of the other
  // kind.
  EXPECT_EQ(serialize_file_hashes({(*v)[3], (*v)[2]}),
            "[{\"uri\":\"" + uris[3] + "\",\"sha256\":\"" + hash::sha256_hex("") + "\"},{\"uri\":\"" + uris[2] +
                "\",\"error\":\"open " + (t / "in" / "nope").string() + ": No such file or directory\"}]");
  EXPECT_EQ(local_fs_hash_files({}, roots, FsEnv{})->size(), 0u);
}

// The call is bounded: too many files are refused whole before any read, and a
// file found past the per-file read cap is refused alone.
TEST(Hash, ManyFilesPerCallIsBounded) {
  TempDir t;
  write_file(t / "in" / "small", "x");
  const std::vector<std::string> roots = {(t / "in").string()};
  // The same URI is repeated, so what counts is the number of entries, not of different files. At
  // exactly 1024 the list is accepted, and each repeat gets its own answer.
  std::vector<std::string> many(kHashFilesMaxCount + 1, uri(t / "in" / "small"));
  auto refused = local_fs_hash_files(many, roots, FsEnv{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "at most 1024 files are hashed per call, 1025 given");
  many.pop_back();
  EXPECT_EQ(local_fs_hash_files(many, roots, FsEnv{})->size(), kHashFilesMaxCount);

  // A sparse file one byte past the cap: read only up to the cap, then refused.
  const fs::path huge = t / "in" / "huge";
  write_file(huge, "");
  // Growing the file this way sets its size without writing 100 MiB of data.
  fs::resize_file(huge, kHashFilesMaxBytes + 1);
  // The oversized file comes first, so the digest of the small one shows that the call carried on
  // after the refusal.
  auto v = local_fs_hash_files({uri(huge), uri(t / "in" / "small")}, roots, FsEnv{});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].error, "read " + huge.string() + ": larger than 104857600 bytes hashed per file");
  EXPECT_EQ((*v)[1].sha256, hash::sha256_hex("x"));
}

}  // namespace
}  // namespace halm::files
