// URIs, the scope check, the mkdir scope walk and the bounded run.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "files/local_fs.h"
#include "files/support.h"

namespace halm::files {
namespace {

using testing::TempDir;
using testing::uri;
using testing::write_file;

TEST(FileUri, ConversionTable) {
  FsEnv env{fs::path("/home/me")};
  struct Case {
    std::string in;
    std::string want;  // path, or the error text when err is true
    bool err = false;
  };
  // The refusal quotes at most 40 bytes of the input, so 41 letters come back as 40.
  const std::string forty_one(41, 'x');
  // Cutting at byte 40 would split the é, so the quote steps back to the 39 whole characters
  // before it.
  const std::string cut_mid_char = std::string(39, 'y') + "é";  // é occupies bytes 39 and 40
  const Case cases[] = {
      {"file://C:/Users/a/x.txt", "C:/Users/a/x.txt"},
      {"file:///C:/Users/a/x.txt", "C:/Users/a/x.txt"},
      {"file:///c:/x", "c:/x"},
      {"file:///home/a", "/home/a"},
      {"file://", ""},
      {"file:///My%20Files/a.txt", "/My%20Files/a.txt"},
      {"file://~/Documents/a.txt", "/home/me/Documents/a.txt"},
      {"file://~", "/home/me"},
      {"file:///~/a", "/~/a"},
      {"FILE:///x", "not a file:// URI: FILE:///x", true},
      {"C:\\x", "not a file:// URI: C:\\x", true},
      {"file:/", "not a file:// URI: file:/", true},
      {forty_one, "not a file:// URI: " + std::string(40, 'x'), true},
      {cut_mid_char, "not a file:// URI: " + std::string(39, 'y'), true},
  };
  for (const auto& c : cases) {
    auto r = file_uri_to_path(c.in, env);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.want) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      // The native strings are compared because path equality goes by components and would treat
      // "/a//b" and "/a/b" as the same.
      EXPECT_EQ(r->native(), c.want) << c.in;
    }
  }
  // Without a home directory "~" stays literal.
  EXPECT_EQ(file_uri_to_path("file://~/a", FsEnv{})->native(), "~/a");
}

// Backslashes turn into slashes for drive and share paths, but stay in a relative name, where they
// are ordinary characters on Linux. A share becomes "//srv/share/f", which gives four slashes
// after "file:". A byte that is not UTF-8 is replaced by U+FFFD, so such a path cannot be
// recovered from its URI.
TEST(FileUri, PathToUriTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\a\\b.txt", "file://C:/Users/a/b.txt"},
      {"\\\\srv\\share\\f", "file:////srv/share/f"},
      {"/tmp/x", "file:///tmp/x"},
      {"rel\\x", "file://rel\\x"},
      {"/tmp/bad\xff", "file:///tmp/bad\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_to_file_uri(fs::path(in)), want) << in;
}

// A URI that cannot be converted still gets an id, taken from its raw text, so its log entries can
// be told apart although they share the name "<bad-uri>".
TEST(FileUri, LogIdentity) {
  FsEnv env;
  auto a = fs_log_identity("file:///tmp/x.txt", env);
  EXPECT_EQ(a.id, "093c2892");  // the folded hash with the multiplier 0x1000000001b3
  EXPECT_EQ(a.name, "x.txt");
  auto root = fs_log_identity("file:///", env);
  EXPECT_EQ(root.name, "-");
  auto bad = fs_log_identity("http://x", env);
  EXPECT_EQ(bad.name, "<bad-uri>");
  EXPECT_EQ(bad.id, fs_path_id("http://x"));
}

// home/a is granted; b is a second root; out lies outside every root.
class ScopeTree : public ::testing::Test {
 protected:
  // The folder a-sibling begins with the same letters as a, which catches a check that compares
  // strings instead of path components. The target of dangling is never created.
  void SetUp() override {
    home = t / "home";
    a = home / "a";
    b = t / "b";
    out = t / "out";
    write_file(a / "file.txt", "x");
    fs::create_directories(a / "sub");
    write_file(b / "x.txt", "x");
    write_file(out / "secret.txt", "s");
    write_file(home / "a-sibling" / "f.txt", "x");
    fs::create_directory_symlink(out, a / "link_out");
    fs::create_directory_symlink(b, a / "link_b");
    fs::create_symlink(t / "nowhere", a / "dangling");
    // With this home, "~" as a root stands for the parent of a, and the tables can check that the
    // home folder itself grants nothing.
    env.home = home;
  }
  TempDir t;
  fs::path home, a, b, out;
  FsEnv env;
};

// The decision is made on the resolved path: a/../../out/secret.txt is judged as out/secret.txt,
// and link_b passes only when b is a root too. A file may be missing, but its folder must exist.
// The count in the message is the number of roots given, including those refused or missing, so
// {"~"} still reads "1 roots".
TEST_F(ScopeTree, ResolveInScopeTable) {
  struct Case {
    fs::path path;
    std::vector<std::string> roots;
    std::string want_err;  // empty: accepted; else a substring of the refusal
  };
  const std::string A = a.string(), B = b.string();
  const Case cases[] = {
      {a / "file.txt", {A}, ""},
      {a / "new.txt", {A}, ""},
      {a, {A}, ""},
      {a / "sub/", {A}, ""},
      {a / "missing" / "new.txt", {A}, "canonicalize parent " + (a / "missing").string() + ": "},
      {a / ".." / ".." / "out" / "secret.txt", {A}, "path " + (out / "secret.txt").string() + " not in any granted scope (1 roots)"},
      {a / "link_out" / "secret.txt", {A}, "not in any granted scope (1 roots)"},
      {a / "link_out" / "new.txt", {A}, "not in any granted scope"},
      {a / "link_b" / "x.txt", {A, B}, ""},
      {a / "link_b" / "x.txt", {A}, "not in any granted scope"},
      {a / "dangling", {A}, ""},  // the link itself, resolved through its folder
      {home / "a-sibling" / "f.txt", {A}, "not in any granted scope"},
      {a / "file.txt", {"~"}, "not in any granted scope (1 roots)"},
      {a / "file.txt", {home.string()}, "not in any granted scope"},
      {a / "file.txt", {"~/a"}, ""},
      {a / "file.txt", {"/"}, "not in any granted scope"},
      {a / "file.txt", {}, "not in any granted scope (0 roots)"},
      {a / "file.txt", {(t / "gone").string()}, "not in any granted scope (1 roots)"},
      {a / "file.txt", {(t / "gone").string(), A}, ""},
      {fs::path("rel/x"), {A}, "path \"rel/x\" is not absolute — not in any granted scope"},
      {fs::path(""), {A}, "path \"\" is not absolute — not in any granted scope"},
  };
  for (const auto& c : cases) {
    auto r = resolve_in_scope(c.path, c.roots, env);
    if (c.want_err.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().find(c.want_err), std::string::npos) << c.path << ": " << r.error();
    }
  }
}

// Folders to be created cannot be resolved in full beforehand, so the rows try the ways a missing
// part could lead outside. In a/missing/../../../escape2 the steps back end in the parent of home.
// A "." step is refused even though a/dot would lie inside the root.
TEST_F(ScopeTree, MkdirScopeTable) {
  struct Case {
    // Kept as a string so that the dots and steps back reach the call exactly as typed.
    std::string path;  // as written in the URI
    std::vector<std::string> roots;
    std::string want_err;
    // An empty path in either of these two fields means there is nothing to check.
    fs::path must_exist;      // after the call
    fs::path must_not_exist;  // after the call
  };
  const std::string A = a.string(), B = b.string();
  // All rows run on the same tree and created folders stay, so each row that checks for a new
  // folder needs a name of its own. A leftover from an earlier row would otherwise decide the
  // result.
  const Case cases[] = {
      {A + "/n1/n2/n3", {A}, "", a / "n1/n2/n3", {}},
      {A + "/sub", {A}, "", a / "sub", {}},
      {A + "/../../escape/x", {A}, "not in any granted scope", {}, t / "escape"},
      {A + "/missing/../../../escape2", {A}, "not in any granted scope", {}, t / "escape2"},
      {A + "/./dot", {A}, "not in any granted scope", {}, a / "dot"},
      {A + "/link_out/newdir/deeper", {A}, "path " + A + "/link_out/newdir/deeper not in any granted scope (1 roots)", {},
       out / "newdir"},
      {A + "/link_b/nb/deeper", {A, B}, "", b / "nb/deeper", {}},
      {A + "/file.txt", {A}, A + "/file.txt already exists as a file", {}, {}},
      {A + "/file.txt/x/y", {A}, "mkdir " + A + "/file.txt/x/y: Not a directory", {}, {}},
      {A + "/byhome", {"~"}, "not in any granted scope", {}, a / "byhome"},
      {A + "/byroot", {"/"}, "not in any granted scope", {}, a / "byroot"},
      {A + "/none", {}, "not in any granted scope (0 roots)", {}, a / "none"},
      {home.string() + "/a-sibling/new", {A}, "not in any granted scope", {}, home / "a-sibling/new"},
      {"rel/dir", {A}, "is not absolute — not in any granted scope", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = local_fs_mkdir("file://" + c.path, c.roots, env);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      // The answer repeats the URI as it was given: for link_b/nb/deeper it still names the link,
      // although the folder was made in b.
      EXPECT_EQ(*r, "file://" + c.path);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().find(c.want_err), std::string::npos) << c.path << ": " << r.error();
    }
    if (!c.must_exist.empty()) {
      EXPECT_TRUE(fs::is_directory(c.must_exist)) << c.path;
    }
    // A refusal must also leave nothing behind, so this looks for the first folder that a partly
    // finished walk would have made.
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(fs::exists(c.must_not_exist)) << c.path;
    }
  }
}

// A result or an error from the work comes back unchanged. An exception is turned into an error
// that carries the operation's name, so it does not escape to the caller.
TEST(RunFsBlocking, ResultTimeOutAndFailure) {
  auto ok = run_fs_blocking("stat", [] { return std::expected<std::string, std::string>("42"); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "42");

  auto err = run_fs_blocking("stat", [] { return std::expected<std::string, std::string>(std::unexpected("bad")); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "bad");

  auto thrown = run_fs_blocking("read", []() -> std::expected<std::string, std::string> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "read worker did not run to completion: boom");

  // The work outlives the limit and is released only after the answer came.
  auto release = std::make_shared<std::promise<void>>();
  // The lambda holds its own copy of the shared future, so the waiting work can still use it after
  // the caller has been answered.
  auto released = release->get_future().share();
  // The work cannot finish until the release below, so a call that waited for it would hang here.
  // The message gives the limit in whole seconds, which turns 20 ms into "0s".
  auto late = run_fs_blocking(
      "listing",
      [released] {
        released.wait();
        return std::expected<std::string, std::string>("late");
      },
      std::chrono::milliseconds(20));
  // Released before the assertions, since a failed ASSERT returns from the test and would skip it.
  release->set_value();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("the listing timed out after 0s and may not have completed"));
  EXPECT_NE(late.error().find("blocks the listing with no dialog to approve.)"), std::string::npos);
}

}  // namespace
}  // namespace halm::files
