// Report redaction: the rules case by case, the whole rule set against
// Python's re over a shared corpus, and redaction of parsed JSON.
#include "diagnostics/redact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
      // Forms an attacker's reading of reports found kept.
      {"push with ghp_0123456789abcdefghijABCDEFGHIJ0123 done", "push with <api-key> done"},
      {"pat github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz end", "pat <api-key> end"},
      {"slack xoxb-1234567890-abcdefghij and ASIAIOSFODNN7EXAMPLE", "slack <api-key> and <api-key>"},
      {"client_secret=abc", "client_secret=<redacted>"},
      {"grant_type=authorization_code&client_secret=shh&x=1", "grant_type=authorization_code&client_secret=<redacted>&x=1"},
      {R"(A0001 LOGIN "ann" "pw one")", R"(A0001 LOGIN "ann" <redacted>)"},
      {R"(sent LOGIN "ann" "p\"w")", R"(sent LOGIN "ann" <redacted>)"},
      {"C: a2 login ann hunter2", "C: a2 login ann <redacted>"},
      {"the login failed for ann", "the login failed for ann"},
      {"A1 AUTHENTICATE PLAIN AGFubgBodW50ZXIy", "A1 AUTHENTICATE PLAIN <redacted>"},
      {"AUTH XOAUTH2 dXNlcj1hbm4BYXV0aD1CZWFyZXIgdG9rAQE=", "AUTH XOAUTH2 <redacted>"},
      {"C: dXNlcj1hbm4BYXV0aD1CZWFyZXIgdG9rAQE=", "C: <redacted>"},
      {"bridge token 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef end", "bridge token <token> end"},
      {"commit 0123456789abcdef0123456789abcdef01234567 stays", "commit 0123456789abcdef0123456789abcdef01234567 stays"},
      {"next=%2Flogin%3Fuser%3Dann%26password%3Dhunter2%26x%3D1", "next=%2Flogin%3Fuser%3Dann%26password%3D<redacted>%26x%3D1"},
      {"cfg at /root/.config/halm/x.toml end", "cfg at /root/<redacted> end"},
      {"/rooted/x and /srv/root/x", "/rooted/x and /srv/root/x"},
      {"password2=hunter2 db_password: 'x y' NEW-PASSWORD=z newpassword=w",
       "password2=<redacted> db_password: <redacted> NEW-PASSWORD=<redacted> newpassword=<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.want) << c.in;
}

// A home folder where no rule looks is known from the environment.
TEST(Redact, TheUsersOwnHomeIsRedactedWhereverItIs) {
  const char* saved = std::getenv("HOME");
  const std::string before = saved ? saved : "";
  ::setenv("HOME", "/srv/people/ann", 1);
  EXPECT_EQ(redact("open /srv/people/ann/notes/a.txt now"), "open ~/<redacted> now");
  EXPECT_EQ(redact("HOME=/srv/people/ann"), "HOME=~/<redacted>");
  EXPECT_EQ(redact("/srv/people/anna/x /x/srv/people/ann"), "/srv/people/anna/x /x/srv/people/ann");
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(redact("/etc/x"), "/etc/x");
  if (saved) ::setenv("HOME", before.c_str(), 1);
  else ::unsetenv("HOME");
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
  // Runs of the characters of key names, tags and hexadecimal tokens.
  std::string keyish, tags, hex;
  for (int i = 0; i < 100000; ++i) keyish += "a_";
  for (int i = 0; i < 50000; ++i) tags += "a1 ";
  hex.assign(200000, 'f');
  EXPECT_EQ(redact(keyish + "password=x"), keyish + "password=<redacted>");
  EXPECT_EQ(redact(keyish + "password%3Dx"), keyish + "password%3D<redacted>");
  EXPECT_EQ(redact(tags + "LOGIN u p"), tags + "LOGIN u <redacted>");
  EXPECT_EQ(redact(hex + "g"), hex + "g");
  EXPECT_EQ(redact(hex), "<token>");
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
  EXPECT_EQ(redacted_json(R"({"password2":"a","client_secret":"b","db_password":"c","passwords_saved":3})"),
            R"({"password2":"<redacted>","client_secret":"<redacted>","db_password":"<redacted>","passwords_saved":3})");
}

}  // namespace
}  // namespace halm::diagnostics::bug_report
