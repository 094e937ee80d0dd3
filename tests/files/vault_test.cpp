// Secret files, media blobs and the trace file in the data directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/base64.h"
#include "files/local_fs.h"
#include "files/support.h"
#include "files/vault.h"

namespace halm::files {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs the data-directory functions against a fresh temporary folder and checks both their results
// and what is left on disk. Secret files, media blobs and traces share one directory, passed as an
// optional so that the case without a data directory can be tested as well. Many calls return a
// result around a value: a failed result means an error, while a false or empty value inside a
// good result means there was nothing to do or to read. The tests check these two levels
// separately, so a dereferenced call and a bare one ask different questions.
class Vault : public ::testing::Test {
 protected:
  // Must stay above dir, whose initializer uses it: members are initialized in the order of their
  // declaration.
  TempDir t;
  // Not created here. The first write has to make it, which lets a test check the mode the folder
  // is given.
  std::optional<fs::path> dir = t / "data";
  // 60 + 4 = 64 lowercase hex digits, the form a media hash must have. The first eight are all
  // "a", which is what the log lines show.
  const std::string hash = std::string(60, 'a') + "0123";
};

TEST_F(Vault, SecretFileRoundTripAndPrivateModes) {
  // A missing file reads as empty text, even while the data folder itself does not exist yet. A
  // caller cannot tell a missing file from an empty one this way.
  EXPECT_EQ(*read_secret_file("state.json", dir), "");
  ASSERT_TRUE(write_secret_file("state.json", "x€", std::nullopt, dir));
  EXPECT_EQ(*read_secret_file("state.json", dir), "x€");
  struct stat st {};
  ASSERT_EQ(::stat((*dir / "state.json").c_str(), &st), 0);
  // Owner access alone, for the file here and for the folder below, which the write created on its
  // way.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(delete_secret_file("state.json", dir));
  EXPECT_EQ(*read_secret_file("state.json", dir), "");
  // Deleting what is not there succeeds, so a caller may repeat a delete.
  EXPECT_TRUE(delete_secret_file("never.json", dir));

  // The byte 0xFF occurs nowhere in valid UTF-8. The error shortens the data folder to "…" and so
  // does not give away where it lies.
  write_file(*dir / "bad.txt", "\xFF");
  auto bad = read_secret_file("bad.txt", dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "read …/bad.txt: stream did not contain valid UTF-8");
}

TEST_F(Vault, DeleteRemovesFilesOnly) {
  // An empty folder under a secret-file name is not the page's file to drop.
  fs::create_directories(*dir / "parked");
  auto r = delete_secret_file("parked", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "remove …/parked: Is a directory");
  EXPECT_TRUE(fs::is_directory(*dir / "parked"));

  write_file(*dir / "gone.json", "x");
  EXPECT_TRUE(delete_secret_file("gone.json", dir));
  EXPECT_FALSE(fs::exists(*dir / "gone.json"));
  EXPECT_TRUE(delete_secret_file("never.json", dir));
}

TEST_F(Vault, NamesRefused) {
  struct Case {
    std::string name;
    std::string quoted;
    // True for a name that is well formed as a single path part. Such a name can still be refused
    // as reserved, and this flag picks the word expected in the message.
    bool plain;
  };
  // The quoted column is the escaped form used in messages: one backslash shows as two and a NUL
  // as \0. The name with the NUL is built with an explicit length of 3, since a plain C string
  // would end at the "a".
  const Case cases[] = {
      {"", "\"\"", false},
      {".", "\".\"", false},
      {"..", "\"..\"", false},
      {"a/b", "\"a/b\"", false},
      {"a\\b", "\"a\\\\b\"", false},
      {"C:x", "\"C:x\"", false},
      {std::string("a\0b", 3), "\"a\\0b\"", false},
      {"packs.sqlite3", "\"packs.sqlite3\"", true},
      {"journal.sqlite3-wal", "\"journal.sqlite3-wal\"", true},
      {"mail.sqlite3-shm", "\"mail.sqlite3-shm\"", true},
      {"instance.lock", "\"instance.lock\"", true},
      {"blobs", "\"blobs\"", true},
      {"intent-journal", "\"intent-journal\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_name(c.name), c.plain) << c.quoted;
    const std::string kind = c.plain ? "reserved" : "non-plain";
    auto r = read_secret_file(c.name, dir);
    ASSERT_FALSE(r) << c.quoted;
    EXPECT_EQ(r.error(), "read_secret_file refuses a " + kind + " name: " + c.quoted);
    auto w = write_secret_file(c.name, "x", std::nullopt, dir);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "write_secret_file refuses a " + kind + " name: " + c.quoted);
    auto d = delete_secret_file(c.name, dir);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "delete_secret_file refuses a " + kind + " name: " + c.quoted);
    auto p = park_secret_file(c.name, "folder", dir);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "park_secret_file refuses a " + kind + " name/folder: " + c.quoted + " → \"folder\"");
  }
  // The folder is held to the same rule as the name, and the message shows both because either can
  // be the cause.
  auto up = park_secret_file("a.json", "../x", dir);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "park_secret_file refuses a non-plain name/folder: \"a.json\" → \"../x\"");
  // A missing a.json alone would give a good result holding false, so a failed result here means
  // that the folder name was refused.
  EXPECT_FALSE(park_secret_file("a.json", "bots", dir));
  // From the data folder, "../x" would have led here.
  EXPECT_FALSE(fs::exists(t / "x"));
}

TEST_F(Vault, RunLabels) {
  // Absent and empty both become "none". The limit is 64 characters, so 64 pass unchanged and 65
  // are "invalid", as is a label with a blank.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "none"},
      {"", "none"},
      {std::string(65, 'r'), "invalid"},
      {"a b", "invalid"},
      {std::string(64, 'r'), std::string(64, 'r')},
      {"run-1.2:x_y", "run-1.2:x_y"},
  };
  for (const auto& [run, want] : cases) EXPECT_EQ(run_label(run), want);
}

TEST_F(Vault, ListAndPark) {
  write_file(*dir / "a", "1");
  write_file(*dir / "aa", "2");
  write_file(*dir / "ab", "3");
  fs::create_directories(*dir / "afolder");
  // Sorts the names, so the tests do not depend on the order in which the directory is read.
  auto names = [&](std::string_view prefix, std::string_view suffix) {
    std::vector<std::string> out;
    auto rows = list_secret_files(prefix, suffix, dir);
    for (const auto& r : *rows) out.push_back(r.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Prefix and suffix may not overlap: the one letter of "a" cannot serve as both, while "aa" has
  // one for each.
  EXPECT_EQ(names("a", "a"), (std::vector<std::string>{"aa"}));
  EXPECT_EQ(names("", ""), (std::vector<std::string>{"a", "aa", "ab", "afolder"}));

  // Five seconds before the epoch, for the access and the modification time. A time before 1970 is
  // reported as 0, not as a negative number.
  struct timespec times[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (*dir / "ab").c_str(), times, 0), 0);
  auto rows = *list_secret_files("ab", "", dir);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(serialize_secret_files(rows), "[{\"name\":\"ab\",\"modified_ms\":0}]");

  // Nothing to park is a good result holding false, and the target folder is not created for it.
  EXPECT_FALSE(*park_secret_file("missing", "pre-p2", dir));
  EXPECT_FALSE(fs::exists(*dir / "pre-p2"));
  EXPECT_TRUE(*park_secret_file("aa", "pre-p2", dir));
  EXPECT_EQ(read_file(*dir / "pre-p2" / "aa"), "2");
  // The first call moved the file away, so a repeat finds nothing. A folder under the name counts
  // as nothing to park, too.
  EXPECT_FALSE(*park_secret_file("aa", "pre-p2", dir));
  EXPECT_FALSE(*park_secret_file("afolder", "pre-p2", dir));
}

TEST_F(Vault, NoDataDirectory) {
  const std::string want(kNoAppData);
  EXPECT_EQ(read_secret_file("x", std::nullopt).error(), want);
  EXPECT_EQ(list_secret_files("", "", std::nullopt).error(), want);
  // "zz" is no valid hash, yet the missing directory is what gets reported, so that check must
  // stay first.
  EXPECT_EQ(write_media_blob("zz", "", std::nullopt).error(), want);  // before the hash check
  EXPECT_EQ(quorin_trace_tail(1, std::nullopt).error(), want);
}

TEST_F(Vault, MediaBlobsWriteOnceAndHashChecks) {
  auto first = write_media_blob(hash, base64::encode("first"), dir);
  ASSERT_TRUE(first) << first.error();
  // True means that this call stored the blob. A second write under the same hash returns false
  // and leaves the stored bytes alone.
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*write_media_blob(hash, base64::encode("second"), dir));
  fs::path file = *dir / "blobs" / "pack-media" / ("media-" + hash + ".bin");
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(*read_media_blob(hash, dir), base64::encode("first"));

  const std::string other = std::string(64, 'b');
  EXPECT_TRUE(*write_media_blob(other, "", dir));
  // An empty blob reads just like a missing one, so the text returned does not show whether a blob
  // is there.
  EXPECT_EQ(*read_media_blob(other, dir), "");
  // Strict decoding wants the padding, "QQ==" for this one byte.
  auto unpadded = write_media_blob(std::string(64, 'c'), "QQ", dir);
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(unpadded.error().starts_with("media blob " + std::string(64, 'c') + ": b64 decode: "));

  // One digit short, one too many, one uppercase digit, and a path. The path is 3 + 61 = 64
  // characters long, so its length passes and its characters must be what stops it.
  const std::string bad_hashes[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
                                    "../" + std::string(61, 'a')};
  for (const auto& h : bad_hashes) {
    auto w = write_media_blob(h, "", dir);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "invalid media hash: \"" + h + "\"");
    EXPECT_FALSE(read_media_blob(h, dir));
  }
  std::vector<std::string> asked = {hash, bad_hashes[0], std::string(64, 'd'), hash};
  // The answer keeps the order and the duplicates of the question. Malformed and absent hashes are
  // dropped without an error.
  EXPECT_EQ(*media_blobs_present(asked, dir), (std::vector<std::string>{hash, hash}));
}

TEST_F(Vault, BlobsServedFromTheGraveyard) {
  fs::path grave = *dir / "blobs" / "pack-media" / ".gc";
  EXPECT_EQ(*read_media_blob(hash, dir), "");
  // The stamps compare as numbers, 200 over 100 over 99. Compared as text, "99" would beat "0200".
  // The name with "x1" has no valid stamp and does not take part.
  write_file(grave / ("100-media-" + hash + ".bin"), "old");
  write_file(grave / ("0200-media-" + hash + ".bin"), "newest");
  write_file(grave / ("99-media-" + hash + ".bin"), "older");
  write_file(grave / ("x1-media-" + hash + ".bin"), "not a stamp");
  ::testing::internal::CaptureStderr();
  auto r = read_media_blob(hash, dir);
  // Ends the capture before the first ASSERT, which could otherwise leave the test with stderr
  // still redirected.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, base64::encode("newest"));
  auto gc = log.find("[halm:gc] media blob aaaaaaaa served from the graveyard");
  // "newest" is 6 bytes and so 8 base64 characters. The search text stops before the elapsed time,
  // which differs between runs.
  auto read_line = log.find("[media-blob] read hash=aaaaaaaa bytes=6 b64_chars=8 native_ms=");
  ASSERT_NE(gc, std::string::npos) << log;
  ASSERT_NE(read_line, std::string::npos) << log;
  EXPECT_LT(gc, read_line);
  // The grave entry stays where it is, and presence never looks there.
  EXPECT_TRUE(fs::exists(grave / ("0200-media-" + hash + ".bin")));
  EXPECT_TRUE(media_blobs_present({hash}, dir)->empty());
}

TEST_F(Vault, GraveNamesReadAsThePackCollectorReadsThem) {
  const std::string h = hash;
  struct Case {
    std::string name;
    std::optional<std::uint64_t> stamp;
  };
  // A stamp is decimal digits with at most one leading "+", leading zeros allowed, up to the
  // largest 64-bit value; one more than that is rejected. The hash must be 64 lowercase hex digits
  // with ".bin" ending the name.
  const Case cases[] = {
      {"12-media-" + h + ".bin", 12},
      {"+12-media-" + h + ".bin", 12},
      {"007-media-" + h + ".bin", 7},
      {"18446744073709551615-media-" + h + ".bin", UINT64_MAX},
      {"18446744073709551616-media-" + h + ".bin", std::nullopt},
      {"+-media-" + h + ".bin", std::nullopt},
      {"-media-" + h + ".bin", std::nullopt},
      {"-1-media-" + h + ".bin", std::nullopt},
      {"++1-media-" + h + ".bin", std::nullopt},
      {"1-media-" + h + ".bin.tmp", std::nullopt},
      {"1-media-" + h.substr(1) + ".bin", std::nullopt},
      {"1-media-" + std::string(64, 'A') + ".bin", std::nullopt},
      {"1-media-.bin", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = parse_grave_name(c.name);
    ASSERT_EQ(g.has_value(), c.stamp.has_value()) << c.name;
    if (g) {
      EXPECT_EQ(g->first, *c.stamp) << c.name;
      EXPECT_EQ(g->second, h) << c.name;
    }
  }

  // A "+" stamp competes by its value; a stamp past u64 is no grave at all.
  fs::path blob_dir = *media_blob_dir(dir);
  write_file(blob_dir / ".gc" / ("100-media-" + h + ".bin"), "old");
  write_file(blob_dir / ".gc" / ("+300-media-" + h + ".bin"), "plus");
  write_file(blob_dir / ".gc" / ("99999999999999999999-media-" + h + ".bin"), "overflow");
  write_file(blob_dir / ".gc" / ("400-media-" + std::string(64, 'b') + ".bin"), "other hash");
  // 300 wins over 100. The larger stamps do not count: one overflows and the 400 belongs to
  // another hash.
  EXPECT_EQ(find_latest_grave(blob_dir, h), blob_dir / ".gc" / ("+300-media-" + h + ".bin"));
  EXPECT_EQ(*read_media_blob(h, dir), base64::encode("plus"));
  EXPECT_EQ(find_latest_grave(blob_dir, std::string(64, 'c')), std::nullopt);
}

TEST_F(Vault, TraceAppendAndTail) {
  EXPECT_TRUE(quorin_trace_tail(5, dir)->empty());
  ASSERT_TRUE(quorin_trace_append("x", dir));
  EXPECT_EQ(*quorin_trace_tail(1, dir), (std::vector<std::string>{"x"}));
  fs::path file = *dir / "quorin-traces.jsonl";
  // Each row is read with a limit of two lines. A final newline opens no extra line, a last line
  // without one still counts, a carriage return before the newline is dropped, and a blank line is
  // kept as an entry.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\nb\nc\n", {"b", "c"}},
      {"a\nb\r\nc", {"b", "c"}},
      {"a\n\nc\n", {"", "c"}},
      {"a\n", {"a"}},
  };
  for (const auto& [content, want] : cases) {
    write_file(file, content);
    EXPECT_EQ(*quorin_trace_tail(2, dir), want);
    EXPECT_TRUE(quorin_trace_tail(0, dir)->empty());
  }
  write_file(file, "");
  // The text is appended as it is with a newline after it, so one call can add two lines and an
  // empty text adds a blank one.
  ASSERT_TRUE(quorin_trace_append("one\ntwo", dir));
  ASSERT_TRUE(quorin_trace_append("", dir));
  EXPECT_EQ(*quorin_trace_tail(10, dir), (std::vector<std::string>{"one", "two", ""}));
  write_file(file, "\xFF\n");
  auto bad = quorin_trace_tail(1, dir);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("read …/quorin-traces.jsonl: "));
}

// A link planted under a vault name or a blob's name leads nowhere: the data
// folder's files are taken by name from the held folder.
TEST_F(Vault, LinksInTheDataFolderAreNeverFollowed) {
  write_file(t / "outside" / "secret.txt", "outside secret");
  // Makes the data folder exist, so that the link can be placed in it.
  write_file(*dir / "placeholder", "");
  fs::create_symlink(t / "outside" / "secret.txt", *dir / "linked.json");
  auto read = read_secret_file("linked.json", dir);
  ASSERT_FALSE(read);
  // The open refuses to follow a link in the last part of the path, which the system reports with
  // this message.
  EXPECT_EQ(read.error(), "read …/linked.json: Too many levels of symbolic links");

  // Parking into a folder name that is a link moves nothing out.
  write_file(*dir / "park.json", "parked");
  fs::create_directory_symlink(t / "outside", *dir / "away");
  auto parked = park_secret_file("park.json", "away", dir);
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error(), "mkdir …/away: Not a directory");
  EXPECT_EQ(read_file(*dir / "park.json"), "parked");
  EXPECT_FALSE(fs::exists(t / "outside" / "park.json"));

  // A blob name that is a link reads as no blob.
  fs::path blobs = *dir / "blobs" / "pack-media";
  // A blob under a different hash, written first so that the blob folder exists before the link is
  // planted there.
  ASSERT_TRUE(write_media_blob(std::string(64, 'd'), base64::encode("x"), dir));
  fs::create_symlink(t / "outside" / "secret.txt", blobs / ("media-" + hash + ".bin"));
  EXPECT_EQ(*read_media_blob(hash, dir), "");
}

}  // namespace
}  // namespace halm::files
