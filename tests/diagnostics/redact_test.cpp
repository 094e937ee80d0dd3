// Report redaction: the rules case by case, the whole rule set against
// Python's re over a shared corpus, and redaction of parsed JSON.
#include "diagnostics/redact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/wire.h"

namespace halm::diagnostics::bug_report {
namespace {

TEST(Redact, RulesCaseByCase) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"(open C:\Users\alice\AppData\x.txt and more)", "open %USERPROFILE%/<redacted> and more"},
      {"open C:/Users/alice/Documents/x.txt and more", "open %USERPROFILE%/<redacted> and more"},
      {R"(c:\users\Bob\f.txt)", "%USERPROFILE%/<redacted>"},
      {R"(C:\USERS\bob\x)", "%USERPROFILE%/<redacted>"},
      {R"(on \\server\share\Users\carol\docs\a.txt tail)", "on %USERPROFILE%/<redacted> tail"},
      {R"(no user C:\Users\ end)", R"(no user C:\Users\ end)"},
      {R"(C:\Users\john smith\file.txt)", "%USERPROFILE%/<redacted> smith\\file.txt"},
      {R"(at 'C:\Users\dave\x.js':10)", "at '%USERPROFILE%/<redacted>':10"},
      {R"("C:\Users\dave\y.js")", "\"%USERPROFILE%/<redacted>\""},
      {R"(C:\Users\eve\eve@example.com.txt)", "%USERPROFILE%/<redacted>"},
      {"mail bob.smith+tag@mail.example.co.uk now", "mail <email> now"},
      {"/Users/frank/Library/x.log rest", "~/<redacted> rest"},
      {"/home/gina/.config/a b", "/home/<redacted> b"},
      {"/users/frank/x", "/users/frank/x"},  // rules 2 to 5 care about case
      {"Authorization: Bearer abc.DEF_ghi-123+rest", "Authorization: Bearer <token>+rest"},
      // Added rules.
      {"lower bearer xyz123 end", "lower Bearer <token> end"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x done", "jwt <jwt> done"},
      {"k sk-proj-abcdefghijklmnop1234 sk-short", "k <api-key> sk-short"},
      {"aws AKIAIOSFODNN7EXAMPLE", "aws <api-key>"},
      {"https://h/p?access_token=abc&page=2#x", "https://h/p?access_token=<redacted>&page=2#x"},
      {"api_key: 0123456789abcdef0123456789abcdef", "api_key: <redacted>"},
      {R"("secret":"c2VjcmV0c2VjcmV0c2VjcmV0")", R"("secret":"<redacted>")"},
      {"password=short", "password=<redacted>"},
      {"login pwd: hunter2, passphrase='two words' end", "login pwd: <redacted>, passphrase=<redacted> end"},
      {"the password is fine", "the password is fine"},
      {"Authorization: Basic dXNlcjpwYXNz\nnext line", "Authorization: <redacted>\nnext line"},
      {"Proxy-Authorization: Digest username=\"u\", response=\"ab\"", "Proxy-Authorization: <redacted>"},
      {"Authorization: Bearer abc", "Authorization: Bearer <token>"},
      {"key -----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY----- done", "key <private-key> done"},
      {"cut -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn", "cut <private-key>"},
      {"-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----"},
      {"dial postgres://app:p!ss@db.example.com/x", "dial postgres://<redacted>@db.example.com/x"},
      {"get https://example.com/a@b", "get https://example.com/a@b"},
      {"to bob%40example.com or bob\\u0040example.com", "to <email> or <email>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.want) << c.in;
}

TEST(Redact, BytesThatAreNotUtf8AreReplacedNotRefused) {
  EXPECT_EQ(redact("a\xff /home/x/y"), "a\xEF\xBF\xBD /home/<redacted>");
}

// Long runs of address and path characters are the worst case of these
// rules; a report carrying a few hundred kilobytes of such text is redacted
// like a short one, and what follows the run is still found.
TEST(Redact, LongRunsOfAddressCharactersAreRedactedLikeShortOnes) {
  std::string run = "a@";
  std::string dotted;
  for (int i = 0; i < 100000; ++i) dotted += "a.";
  run += dotted;
  EXPECT_EQ(redact(run + " mail me@example.org"), run + " mail <email>");
  EXPECT_EQ(redact(dotted + " x%40example.org"), dotted + " <email>");
  EXPECT_EQ(redact("https://" + dotted + " see https://u:p@host/"), "https://" + dotted + " see https://<redacted>@host/");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Redact, AgreesWithPythonReOverTheSharedCorpus) {
  const std::string dir = std::string(HALM_SOURCE_DIR) + "/tests/diagnostics/";
  auto corpus = nlohmann::json::parse(read_file(dir + "redact_corpus.json"));
  const std::string cmd = "python3 '" + dir + "redact_reference.py' '" + dir + "redact_corpus.json'";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << out;
  auto want = nlohmann::json::parse(out);
  ASSERT_EQ(want.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string in = corpus[i];
    EXPECT_EQ(redact(in), want[i].get<std::string>()) << "corpus entry " << i << ": " << in;
  }
}

std::string redacted_json(std::string_view text) {
  auto v = wire::parse(text);
  EXPECT_TRUE(v) << text;
  redact_json(*v);
  return wire::write_compact(*v);
}

TEST(Redact, JsonIsRedactedValueByValueAfterParsing) {
  // An escaped "@" is an e-mail address all the same; a backslash path stays valid JSON.
  EXPECT_EQ(redacted_json(R"({"who":"bob\u0040example.com","path":"C:\\Users\\bob\\x y"})"),
            R"({"who":"<email>","path":"%USERPROFILE%/<redacted> y"})");
  EXPECT_EQ(redacted_json(R"(["/home/a/b",[{"bob@example.com":1}],2,null,true])"),
            R"(["/home/<redacted>",[{"<email>":1}],2,null,true])");
  // A token under a key-like name goes whole; short or ordinary values stay.
  EXPECT_EQ(redacted_json(R"({"apiKey":"0123456789abcdef0123","token":"short","page":"0123456789abcdef0123"})"),
            R"({"apiKey":"<redacted>","token":"short","page":"0123456789abcdef0123"})");
  // Password and authorization values go whole, whatever they look like.
  EXPECT_EQ(redacted_json(R"({"Authorization":"Basic dXNlcjpwYXNz","password":"two words","pwd":""})"),
            R"({"Authorization":"<redacted>","password":"<redacted>","pwd":""})");
}

}  // namespace
}  // namespace halm::diagnostics::bug_report
