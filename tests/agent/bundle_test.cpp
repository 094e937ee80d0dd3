// Bot bundles: what the packer writes, read back by independent readers (gzip
// -t, the raw header bytes, GNU tar, Python's tarfile), the round trip, the
// limits, and hostile bundles made by Python's tarfile and gzip, each checked
// against a listing of the whole data folder before and after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/bot_bundle.h"
#include "agent/tar_gz.h"
#include "agent_test_util.h"
#include "common/base64.h"
#include "common/text.h"

namespace halm::agent::bot_bundle {
namespace {

namespace fs = std::filesystem;
using testing::BotHome;
using testing::python;
using testing::read_file;
using testing::run_tool;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// 141 bytes: 7 + 70 + 1 + 60 + 3. That is more than the 100 bytes of the name field in a tar
// header, so the writer has to use a longer form that other readers understand.
const std::string kLongRel = "corpus/" + std::string(70, 'd') + "/" + std::string(60, 'n') + ".md";

// A bot folder with files of every kind packing meets.
void make_bot(const BotHome& h, const std::string& id) {
  // Ten of these files can be packed: five outside corpus (bot.json, instructions.md, notes.txt
  // and two in prompts) and five inside it. The counts and sizes expected below come from here.
  const fs::path b = h.bot(id);
  // The manifest says linked on purpose: the corpus passed to pack_bot must win over the one on
  // disk.
  write_file(b / "bot.json", R"({"name":"Ann","corpus":{"mode":"linked","source":"/somewhere"},"version":2})");
  write_file(b / "instructions.md", "Be brief.");
  write_file(b / "prompts/welcome.md", "Hello\n");
  // The same name as the manifest but in a subfolder, with its keys out of order. It must be
  // packed as it is, at 13 bytes, because only the bot.json at the top is rewritten.
  write_file(b / "prompts/bot.json", R"({"b":1,"a":2})");
  write_file(b / ".git/config", "[core]");
  write_file(b / "node_modules/x/index.js", "js");
  write_file(b / "Build/out.txt", "out");
  write_file(b / ".env", "SECRET=1");
  write_file(b / "notes.txt", "notes");
  write_file(b / "corpus/a.md", "alpha");
  write_file(b / "corpus/sub/b.pdf", "%PDF-1.4");
  // Packing an owned corpus takes this file, though neither the corpus copy nor unpacking would
  // accept its extension.
  write_file(b / "corpus/tool.exe", "MZ");
  write_file(b / kLongRel, "long");
  write_file(b / "corpus/ro.md", "read only");
  ::chmod((b / "corpus/ro.md").c_str(), 0444);
  TempDir* keep = new TempDir();  // the link's target outlives the test's checks
  write_file(*keep / "outside.md", "outside");
  ::symlink((*keep / "outside.md").c_str(), (b / "corpus/link.md").c_str());
  ::symlink(keep->path().c_str(), (b / "corpus/linkdir").c_str());
}

// A result that is not valid base64 throws here and fails the test.
std::string decode(const BotPackResult& r) { return base64::decode(r.bundle_b64).value(); }

fs::path save(const TempDir& t, const std::string& bytes, const std::string& name = "b.tgz") {
  write_file(t / name, bytes);
  return t / name;
}

TEST(BotPack, IndependentReadersAgreeWithTheBundle) {
  BotHome h;
  make_bot(h, "b");
  const std::string on_disk = read_file(h.bot("b") / "bot.json");
  auto r = pack_bot("b", CorpusSpec{"owned", std::nullopt}, h.env);
  ASSERT_TRUE(r) << r.error();
  // Five files outside the corpus plus five in it; the second count is part of the first.
  EXPECT_EQ(r->files_packed, 10u);
  EXPECT_EQ(r->corpus_files, 5u);
  const std::string gz = decode(*r);
  // The size reported is that of the compressed bytes, not of the longer base64 text.
  EXPECT_EQ(r->bundle_bytes, gz.size());
  // gzip header: magic, deflate, no flags, mtime 0, no extra flags, OS 255.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  TempDir t;
  const fs::path file = save(t, gz);
  // Checks the stream against its stored checksum and length as well as its header.
  EXPECT_EQ(run_tool({"gzip", "-t", file.string()}, true).status, 0);

  // The fixed time zone keeps the listed dates the same on every machine, since tar prints local
  // time.
  auto listing = run_tool({"env", "TZ=UTC", "tar", "--numeric-owner", "-tvzf", file.string()}, true);
  ASSERT_EQ(listing.status, 0) << listing.out;
  // 74 bytes is the rewritten manifest: sorted, indented, with mode "owned" and without the
  // source. Owner 0/0 and time zero keep the machine's own values out of the bundle.
  EXPECT_NE(listing.out.find("-rw-r--r-- 0/0              74 1970-01-01 00:00 bot.json\n"), std::string::npos)
      << listing.out;
  // The read-only file keeps its mode, so modes are taken from disk while owner and time are not.
  EXPECT_NE(listing.out.find("-r--r--r-- 0/0               9 "), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find(" " + kLongRel + "\n"), std::string::npos) << listing.out;
  for (const char* absent : {".git", "node_modules", "Build", ".env", "link.md", "linkdir", "outside"})
    EXPECT_EQ(listing.out.find(absent), std::string::npos) << absent;

  // Python's tarfile: every member a regular file, names and contents as on disk, bot.json normalised.
  auto py = python(R"(
import json, sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as t:
    out = []
    for m in t.getmembers():
        assert m.isreg(), m.name
        data = t.extractfile(m).read()
        out.append("%s %o %d %d" % (m.name, m.mode, m.size, m.uid))
        if m.name == "bot.json":
            doc = json.loads(data)
            assert data.decode() == json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False), data
            assert doc["corpus"] == {"mode": "owned"}, doc
    print("\n".join(sorted(out)))
)",
                   {file.string()});
  // The script's own assertions end it with a nonzero status, and its traceback is part of the
  // output printed here.
  ASSERT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out, "bot.json 644 74 0\ncorpus/a.md 644 5 0\n" + kLongRel +
                        " 644 4 0\n"
                        "corpus/ro.md 444 9 0\ncorpus/sub/b.pdf 644 8 0\n"
                        "corpus/tool.exe 644 2 0\ninstructions.md 644 9 0\nnotes.txt 644 5 0\n"
                        "prompts/bot.json 644 13 0\nprompts/welcome.md 644 6 0\n");
  EXPECT_EQ(read_file(h.bot("b") / "bot.json"), on_disk);  // packing never rewrites the folder

  // Without an owned corpus the bot's own corpus stays out.
  for (const char* mode : {"none", "linked", "Owned"}) {
    // Any mode other than the exact "owned" leaves the five corpus files out, the capitalised one
    // included.
    auto other = pack_bot("b", CorpusSpec{mode, std::nullopt}, h.env);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->files_packed, 5u) << mode;
    EXPECT_EQ(other->corpus_files, 0u) << mode;
  }
  EXPECT_EQ(tree(h.bot("b")).size(), tree(h.bot("b")).size());
  // Packing must leave no staging folder behind in the bot.
  for (const auto& line : tree(h.bot("b"))) EXPECT_EQ(line.find(".halm-stage"), std::string::npos) << line;
}

TEST(BotPack, RoundTripThroughUnpack) {
  BotHome h;
  ScaffoldSpec s;
  s.bot_id = "orig";
  s.name = "Orig";
  s.instructions = "Do it.";
  // Scaffolded as linked but packed as owned below, so the manifest installed from the bundle has
  // to differ from the original.
  s.corpus_mode = "linked";
  s.corpus_source = "/docs";
  s.welcome_message = "Hi";
  s.suggested_questions = std::vector<std::string>{"q1"};
  ASSERT_TRUE(scaffold(s, h.env));
  write_file(h.bot("orig") / "corpus/a.md", "alpha");
  write_file(h.bot("orig") / "corpus/deep/er/b.txt", "beta");
  write_file(h.bot("orig") / kLongRel, "long");
  auto packed = pack_bot("orig", CorpusSpec{"owned", std::nullopt}, h.env);
  ASSERT_TRUE(packed) << packed.error();
  auto un = unpack_bot("copy", packed->bundle_b64, h.env);
  ASSERT_TRUE(un) << un.error();
  EXPECT_EQ(serialize_bot_unpack_result(*un),
            "{\"botId\":\"copy\",\"folderPath\":\"" + h.bot("copy").string() + "\",\"filesExtracted\":7}");
  // Seven files: bot.json, instructions.md, the welcome text, the questions and three corpus
  // files.
  EXPECT_EQ(un->files_extracted, packed->files_packed);
  // The manifest is left out of the comparison because its corpus entry changes on the way and
  // with it its size; it is checked by itself further down.
  auto without_bot_json = [](std::vector<std::string> v) {
    std::erase_if(v, [](const std::string& l) { return l.rfind("bot.json", 0) == 0; });
    return v;
  };
  EXPECT_EQ(without_bot_json(tree(h.bot("copy"))), without_bot_json(tree(h.bot("orig"))));
  for (const char* f : {"instructions.md", "prompts/welcome.md", "prompts/suggested.json", "corpus/a.md"})
    EXPECT_EQ(read_file(h.bot("copy") / f), read_file(h.bot("orig") / f)) << f;
  const std::string installed = read_file(h.bot("copy") / "bot.json");
  EXPECT_NE(installed.find("\"corpus\": {\n    \"mode\": \"owned\"\n  }"), std::string::npos) << installed;
  // The path of the linked folder on the packing machine must not travel with the bundle.
  EXPECT_EQ(installed.find("/docs"), std::string::npos);
  // The same id again: refused, nothing touched.
  const auto before = tree(h.dir.path());
  // The existing folder is refused and not merged or replaced, and a plain file of that name below
  // is treated alike.
  EXPECT_EQ(unpack_bot("copy", packed->bundle_b64, h.env).error(),
            "bot folder already exists; pick a different id: " + h.bot("copy").string());
  write_file(h.bots() / "afile", "x");
  EXPECT_EQ(unpack_bot("afile", packed->bundle_b64, h.env).error(),
            "bot folder already exists; pick a different id: " + h.bot("afile").string());
  fs::remove(h.bots() / "afile");
  EXPECT_EQ(tree(h.dir.path()), before);
}

TEST(BotPack, LinkedCorpusIsStagedInAFolderOfItsOwnAndRemoved) {
  BotHome h;
  make_bot(h, "b");
  TempDir src;
  // Only this one of the four entries gets in: the others fall to the extension, the hidden folder
  // and the link.
  write_file(src / "x.md", "x");
  write_file(src / "y.exe", "y");
  write_file(src / ".hidden/z.md", "z");
  ::symlink((src / "x.md").c_str(), (src / "l.md").c_str());
  // A stage left by an older build is passed over too.
  write_file(h.bot("b") / ".halm-stage-corpus/old.md", "old");
  // Taken after the old stage was written, so the comparisons also show that packing does not
  // remove or reuse it.
  const auto before = tree(h.bot("b"));
  auto r = pack_bot("b", CorpusSpec{"linked", "  " + src.path().string() + " "}, h.env);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->corpus_files, 1u);
  // The five files outside the corpus plus x.md.
  EXPECT_EQ(r->files_packed, 6u);
  TempDir t;
  auto names = run_tool({"tar", "-tzf", save(t, decode(*r)).string()});
  EXPECT_NE(names.out.find("corpus/x.md\n"), std::string::npos) << names.out;
  // The linked documents take the place of the bot's own corpus folder; the two are not mixed.
  EXPECT_EQ(names.out.find("corpus/a.md"), std::string::npos) << names.out;
  EXPECT_EQ(tree(h.bot("b")), before);

  // Blank source: no corpus entries, and again no stage left.
  auto blank = pack_bot("b", CorpusSpec{"linked", "  "}, h.env);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->corpus_files, 0u);
  // A failure after staging removes the stage as well.
  write_file(h.bot("b") / "bot.json", "[1,2]");
  EXPECT_EQ(pack_bot("b", CorpusSpec{"linked", src.path().string()}, h.env).error(), "bot.json root is not an object");
  // Puts the manifest back, so the next error can only come from the missing source and the last
  // listing can match the first one, sizes included.
  write_file(h.bot("b") / "bot.json", R"({"name":"Ann","corpus":{"mode":"linked","source":"/somewhere"},"version":2})");
  EXPECT_EQ(pack_bot("b", CorpusSpec{"linked", (src / "nope").string()}, h.env).error(),
            "corpus source not a directory: " + (src / "nope").string());
  EXPECT_EQ(tree(h.bot("b")), before);
}

TEST(BotPack, Errors) {
  BotHome h;
  EXPECT_EQ(pack_bot("nobot", CorpusSpec{"none", std::nullopt}, h.env).error(),
            "bot folder missing: " + h.bot("nobot").string());
  // The folder is there but has no manifest, which gives a read error and not the missing folder
  // text above.
  fs::create_directories(h.bot("empty"));
  EXPECT_EQ(pack_bot("empty", CorpusSpec{"none", std::nullopt}, h.env).error(),
            "read bot.json: No such file or directory (os error 2)");
  // Cut off after five characters, which is the column the error names.
  write_file(h.bot("bad") / "bot.json", "{\"a\":");
  EXPECT_EQ(pack_bot("bad", CorpusSpec{"none", std::nullopt}, h.env).error(),
            "parse bot.json: EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(pack_bot("a b", CorpusSpec{"none", std::nullopt}, h.env).error(), "bot_id has illegal chars: a b");
}

TEST(BotPack, SizeLimitsAreDecimalAndExact) {
  BotHome h;
  const fs::path b = h.bot("big");
  // The manifest counts towards the total in its normalised form, so its two bytes are part of the
  // sums below.
  write_file(b / "bot.json", "{}");  // normalised: "{}", 2 bytes
  write_file(b / "corpus/a.md", "");
  // Growing an empty file this way needs hardly any disk space, as the file system can leave the
  // range unwritten. At exactly 50,000,000 bytes the file is still accepted.
  fs::resize_file(b / "corpus/a.md", 50'000'000);
  write_file(b / "corpus/skipped.md", "");
  // One byte over the limit for a single file: it is passed over without an error and does not
  // count towards the total.
  fs::resize_file(b / "corpus/skipped.md", 50'000'001);
  write_file(b / "corpus/c.md", "");
  // 2 + 50,000,000 + 49,999,998 gives exactly 100,000,000 bytes, which is still allowed. One byte
  // more below is refused.
  fs::resize_file(b / "corpus/c.md", 50'000'000 - 2);
  auto exact = pack_bot("big", CorpusSpec{"owned", std::nullopt}, h.env);
  ASSERT_TRUE(exact) << exact.error();
  // The manifest, a.md and c.md; the file that is too large is missing from the count.
  EXPECT_EQ(exact->files_packed, 3u);
  fs::resize_file(b / "corpus/c.md", 50'000'000 - 1);
  auto over = pack_bot("big", CorpusSpec{"owned", std::nullopt}, h.env);
  ASSERT_FALSE(over) << over->files_packed;
  EXPECT_EQ(over.error(), "bundle exceeds 100000000 bytes; trim the corpus or use snapshot mode");

  // Past the total while the linked corpus is packed: the other text, and no stage left.
  fs::remove_all(b / "corpus");
  TempDir src;
  // Two files at the limit for one file and the two-byte manifest make 100,000,002 bytes, so only
  // the total is exceeded.
  write_file(src / "one.md", "");
  fs::resize_file(src / "one.md", 50'000'000);
  write_file(src / "two.md", "");
  fs::resize_file(src / "two.md", 50'000'000);
  EXPECT_EQ(pack_bot("big", CorpusSpec{"linked", src.path().string()}, h.env).error(),
            "bundle exceeds 100000000 bytes after materializing linked corpus");
  EXPECT_EQ(tree(b), (std::vector<std::string>{"bot.json f 2"}));
}

TEST(BotTar, WriterFillsShrunkFilesAndCutsGrownOnes) {
  TempDir t;
  write_file(t / "f", "abc");
  GzipWriter gz;
  TarWriter tar(gz);
  const int fd = ::open((t / "f").c_str(), O_RDONLY);
  // The header promises 10 bytes and the file gives 3. The writer must fill the other 7 with
  // zeros, or the next header would start in the wrong place.
  ASSERT_TRUE(tar.append_fd("shrunk", fd, TarMeta{10, 5, 0644, false}));
  ::lseek(fd, 0, SEEK_SET);
  // The reverse: two bytes promised and three available, so the last one is cut off.
  ASSERT_TRUE(tar.append_fd("grown", fd, TarMeta{2, 5, 0644, false}));
  ::close(fd);
  // The tar is finished first because its closing blocks still go through the gzip stream.
  ASSERT_TRUE(tar.finish());
  auto bytes = gz.finish();
  ASSERT_TRUE(bytes);
  auto py = python(R"(
import sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as t:
    for m in t.getmembers():
        print(m.name, m.mtime, t.extractfile(m).read())
)",
                   {save(t, *bytes).string()});
  // Both members read back in order, which shows that the lengths and padding stayed in step.
  EXPECT_EQ(py.out, "shrunk 5 b'abc\\x00\\x00\\x00\\x00\\x00\\x00\\x00'\ngrown 5 b'ab'\n");
}

// ---- unpacking hostile and odd bundles

struct Hostile : ::testing::Test {
  static fs::path dir() {
    // The bundles are made once, on the first use, and shared by all tests of the fixture. The
    // folder is held by a pointer that is not freed, so it stays for the whole run.
    static TempDir* d = [] {
      auto* t = new TempDir("halm-hostile");
      auto r = run_tool({"python3", std::string(HALM_SOURCE_DIR) + "/tests/agent/hostile_bundles.py", t->path().string()},
                        true);
      EXPECT_EQ(r.status, 0) << r.out;
      return t;
    }();
    return d->path();
  }
  static std::string b64(const std::string& name) { return base64::encode(read_file(dir() / name)); }
};

TEST_F(Hostile, EachBundleAnswersAndLeavesExactlyWhatItShould) {
  struct Case {
    std::string file;
    std::string error;                 // empty: success
    std::uint64_t extracted = 0;
    std::vector<std::string> folder;   // the new bot folder on success
  };
  // The letters take two bytes each in UTF-8, so the name is 291 bytes long: too long for the
  // plain header fields and not ASCII either.
  const std::string pax_name = "corpus/" + [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "é";
    s += "/";
    for (int i = 0; i < 60; ++i) s += "ü";
    return s + ".md";
  }();
  // 252 bytes of plain ASCII, for the other way of storing a long name.
  const std::string gnu_long = "corpus/" + std::string(120, 'd') + "/" + std::string(120, 'n') + ".txt";
  // On success a bundle may still hold entries that are passed over: extracted counts what was
  // written and folder lists all that may be there. The duplicate case counts 2 but leaves one
  // file, because the second entry replaces the first.
  const Case cases[] = {
      {"escape.tgz", "", 1, {"instructions.md f 4"}},
      {"links.tgz", "", 1, {"instructions.md f 4"}},
      {"hardlink.tgz", "", 1, {"instructions.md f 4"}},
      {"pax.tgz", "", 2, {"corpus d", pax_name.substr(0, pax_name.rfind('/')) + " d", pax_name + " f 4",
                          "instructions.md f 4"}},
      {"gnu_long.tgz", "", 1, {"corpus d", "corpus/" + std::string(120, 'd') + " d", gnu_long + " f 3"}},
      {"sparse_gnu.tgz", "", 1, {"instructions.md f 4"}},
      {"sparse_pax.tgz", "", 1, {"instructions.md f 4"}},
      {"duplicate.tgz", "", 2, {"corpus d", "corpus/a.md f 7"}},
      {"contiguous.tgz", "", 1, {"corpus d", "corpus/c.md f 10"}},
      {"over_file_limit.tgz", "", 1, {"instructions.md f 4"}},
      {"unknown_names.tgz", "", 2, {"corpus d", "corpus/Report.PDF f 1", "examples d", "examples/e.jsonl f 1"}},
      {"broken_manifest.tgz", "", 1, {"bot.json f 20"}},
      {"trailing.tgz", "", 1, {"instructions.md f 4"}},
      {"over_total.tgz", "bundle exceeds 100000000 bytes (during extract)"},
      {"zero_bomb.tgz", "bundle exceeds 100000000 bytes (during extract)"},
      {"plain.tar", "tar entry: invalid gzip header"},
      {"bad_checksum.tgz", "tar entry: "},
      {"truncated.tgz", "tar entry: "},
      {"not_utf8.tgz", "entry path: invalid utf-8 sequence of 1 bytes from index 7"},
      {"dir_then_file.tgz", "create "},
  };
  for (const auto& c : cases) {
    BotHome h;
    // A neighbour that must be the same after each bundle, whether it is accepted or refused.
    write_file(h.bot("existing") / "bot.json", "{}");
    const auto before = tree(h.dir.path());
    auto r = unpack_bot("fresh", b64(c.file), h.env);
    std::vector<std::string> after = tree(h.dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.file << ": " << r.error();
      EXPECT_EQ(r->files_extracted, c.extracted) << c.file;
      // The expected listing is the old one plus the new folder, so a file written anywhere else
      // under the temp folder fails the comparison.
      std::vector<std::string> want = before;
      want.push_back("data/t/bots/fresh d");
      for (const auto& l : c.folder)
        want.push_back("data/t/bots/fresh/" + l);
      // The listing comes back sorted, so the expected lines must be too.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(after, want) << c.file;
    } else {
      ASSERT_FALSE(r) << c.file;
      // Compares only the beginning, since some errors go on with details the table leaves out.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.file << ": " << r.error();
      EXPECT_EQ(after, before) << c.file;  // nothing written, nothing left behind
    }
  }
  // The listings cover only the temp folder, so a write to an absolute path needs a check of its
  // own.
  EXPECT_FALSE(fs::exists("/etc/evil.md"));
}

TEST_F(Hostile, ContentsAndTheInstalledManifest) {
  BotHome h;
  ASSERT_TRUE(unpack_bot("dup", b64("duplicate.tgz"), h.env));
  EXPECT_EQ(read_file(h.bot("dup") / "corpus/a.md"), "second!");
  ASSERT_TRUE(unpack_bot("linked", b64("linked_manifest.tgz"), h.env));
  // Only the mode is forced to "owned"; unknown keys such as extra are kept, and the text is laid
  // out anew.
  EXPECT_EQ(read_file(h.bot("linked") / "bot.json"),
            "{\n  \"corpus\": {\n    \"extra\": [\n      1,\n      2\n    ],\n    \"mode\": \"owned\"\n  },\n"
            "  \"name\": \"N\",\n  \"version\": 2\n}");
  ASSERT_TRUE(unpack_bot("broken", b64("broken_manifest.tgz"), h.env));
  // A manifest that cannot be parsed does not stop the install and is kept byte for byte.
  EXPECT_EQ(read_file(h.bot("broken") / "bot.json"), "{\"name\": \"N\",, nope\n");
  // A bundle without bot.json installs, and the folder delete then refuses it.
  ASSERT_TRUE(unpack_bot("nomarker", b64("escape.tgz"), h.env));
  EXPECT_EQ(delete_folder("nomarker", h.env).error(),
            "refusing to delete — no bot.json marker at " + h.bot("nomarker").string());
}

TEST(BotUnpack, RefusalsBeforeAnythingIsCreated) {
  BotHome h;
  // Creates the bots folder first, so that its creation during an unpack does not show up as a
  // change.
  ASSERT_TRUE(bots_root(h.env));
  const auto before = tree(h.dir.path());
  struct Case {
    std::string b64;
    std::string error;
  };
  // A newline is refused at its offset and not skipped, six characters lack their padding, and
  // five leave one over that cannot form a byte. Empty text is valid base64 for no bytes, so it
  // fails only at the gzip header.
  const Case cases[] = {
      {"H4sI\nAAAA", "base64 decode: Invalid symbol 10, offset 4."},
      {"H4sIAA", "base64 decode: Invalid padding"},
      {"H4sIA", "base64 decode: Invalid input length: 5"},
      {"", "tar entry: invalid gzip header"},
  };
  for (const auto& c : cases) {
    auto r = unpack_bot("x", c.b64, h.env);
    ASSERT_FALSE(r) << c.b64;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree(h.dir.path()), before);
  }
  // The bundle is empty as well, yet the id error comes back: the id is checked first.
  EXPECT_EQ(unpack_bot("bad id", "", h.env).error(), "bot_id has illegal chars: bad id");
  // One byte over the limit and not gzip data either. The size error shows that the compressed
  // size is checked before the content is read.
  const std::string huge = base64::encode(std::string(100'000'001, '\0'));
  EXPECT_EQ(unpack_bot("x", huge, h.env).error(), "bundle exceeds 100000000 bytes");
  EXPECT_EQ(tree(h.dir.path()), before);
}

}  // namespace
}  // namespace halm::agent::bot_bundle
