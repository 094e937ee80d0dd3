// The updater's decisions over a scripted HTTP peer: manifests, versions,
// downloads whose minisign signatures are good, tampered or missing.
#include "shell/updater.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "support/files.h"
#include "support/minisign_signer.h"

using namespace halm;
using halm::testing::MinisignSigner;
using halm::testing::read_file;
using halm::testing::TempDir;
using halm::testing::write_file;

namespace {

// Answers by exact URL from routes, in place of the network, and keeps each request in seen, in
// order and before the lookup, so a request with no route is recorded too.
class ScriptedPeer final : public updater::Peer {
 public:
  std::map<std::string, http::Response> routes;
  std::vector<http::Request> seen;
  http::Result<http::Response> get(const http::Request& req) override {
    seen.push_back(req);
    auto it = routes.find(req.url);
    if (it == routes.end()) return std::unexpected(http::Error{http::Error::Kind::Connect, "no route"});
    return it->second;
  }
  std::expected<std::string, std::string> download(const http::Request& req, const updater::Progress& progress) override {
    seen.push_back(req);
    auto it = routes.find(req.url);
    if (it == routes.end()) return std::unexpected(std::string("download failed: no route"));
    // Progress is reported once, with the whole size as both done and total. The callback may be
    // null, as in the tampered download below.
    if (progress) progress(it->second.body.size(), it->second.body.size());
    return it->second.body;
  }
};

http::Response ok(std::string body) {
  http::Response r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(Updater, VersionsCompareNumberByNumber) {
  // The result is the sign of a against b. Parts are compared as numbers, so 10 beats 9 in 0.10.0
  // against 0.9.9; a leading v is ignored, a missing part equals 0, and a -beta version comes
  // before the plain one. 10000000000000000000 is past the range of a signed 64-bit integer and
  // must still be the larger.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"0.10.0", "0.9.9", 1}, {"v1.0.0", "1.0", 0}, {"1.0.0-beta", "1.0.0", -1}, {"0.10.0", "0.10.1", -1}, {"2", "1.99.99", 1},
               {"10000000000000000000.0.0", "1.0.0", 1}};
  for (const auto& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Updater, ManifestsOfBothShapes) {
  auto flat = updater::parse_manifest(R"({"version":"v0.11.0","notes":"n","pub_date":"d","url":"https://r/x.tar.gz","signature":"untrusted comment: a\nb\n"})", "linux-x86_64");
  ASSERT_TRUE(flat) << flat.error();
  // The leading v is dropped, so the version is kept in one form from here on.
  EXPECT_EQ(flat->version, "0.11.0");
  EXPECT_EQ(flat->url, "https://r/x.tar.gz");
  auto per = updater::parse_manifest(
      R"({"version":"0.11.0","platforms":{"linux-x86_64":{"url":"https://r/y","signature":")" + base64::encode("untrusted comment: z\n") + R"("}}})",
      "linux-x86_64");
  ASSERT_TRUE(per) << per.error();
  // The signature was given in base64 here and as plain text in the flat manifest; both forms are
  // taken, and this one comes out decoded.
  EXPECT_EQ(per->signature, "untrusted comment: z\n");
  EXPECT_EQ(updater::parse_manifest(R"({"version":"1","platforms":{}})", "linux-x86_64").error(), "the update manifest has no package for linux-x86_64");
  EXPECT_EQ(updater::parse_manifest("[]", "t").error(), "the update manifest is not JSON");
  EXPECT_EQ(updater::parse_manifest(R"({"version":"1"})", "t").error(), "the update manifest has no package url or signature");
  // The version becomes the name of the folder the package is kept in, so
  // only a version number passes.
  for (const char* v : {"../..", "..", "1.0/../../x", "/tmp/x", "", "v", "1.0\\x", "1..0", ".1", "a1", "1.0\nx"}) {
    // dump() does the escaping, so the backslash and the line break reach the parser as part of
    // the version text.
    nlohmann::json m = {{"version", v}, {"url", "https://r/x"}, {"signature", "untrusted comment: a\nb\n"}};
    EXPECT_EQ(updater::parse_manifest(m.dump(), "t").error(), "the update manifest's version is not a version number") << v;
  }
  for (const char* v : {"0.11.0", "v1.2.3-beta.1", "2.0.0+build.7"}) {
    nlohmann::json m = {{"version", v}, {"url", "https://r/x"}, {"signature", "untrusted comment: a\nb\n"}};
    EXPECT_TRUE(updater::parse_manifest(m.dump(), "t")) << v;
  }
}

TEST(Updater, ChecksDownloadsVerifiesAndKeeps) {
  TempDir dir("halm-updater");
  MinisignSigner signer(dir.path());
  ASSERT_TRUE(signer.ok());
  write_file(dir / "halm-0.11.0.tar.gz", "the new build");
  const std::string sig = signer.sign(dir / "halm-0.11.0.tar.gz", "halm 0.11.0");
  ASSERT_FALSE(sig.empty());

  updater::Settings s;
  // check() puts the target in place of {{target}}, which gives the linux-x86_64.json route below.
  s.endpoint = "https://releases.test/halm/{{target}}.json";
  s.pubkey = base64::encode(signer.public_key_file());
  s.current_version = "0.10.0";
  s.keep_dir = dir / "kept";

  ScriptedPeer peer;
  nlohmann::json manifest = {{"version", "0.11.0"}, {"url", "https://releases.test/halm-0.11.0.tar.gz"}, {"signature", base64::encode(sig)}};
  peer.routes["https://releases.test/halm/linux-x86_64.json"] = ok(manifest.dump());
  peer.routes["https://releases.test/halm-0.11.0.tar.gz"] = ok("the new build");

  auto found = updater::check(peer, s, "linux-x86_64");
  ASSERT_TRUE(found) << found.error();
  // Two levels: the outer result holds an error, the inner optional is empty when there is no
  // newer version.
  ASSERT_TRUE(found->has_value());
  // The last request so far is the manifest's; it must allow https alone.
  EXPECT_EQ(peer.seen.back().protocols, "https");
  std::size_t progressed = 0;
  auto kept = updater::download_and_verify(peer, s, **found, [&](std::size_t got, std::optional<std::size_t>) { progressed = got; });
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(read_file(*kept), "the new build");
  EXPECT_EQ(kept->parent_path(), dir / "kept" / "0.11.0");
  // Both folders must be open to their owner alone, which is mode 0700.
  for (const auto& d : {dir / "kept", dir / "kept" / "0.11.0"})
    EXPECT_EQ(std::filesystem::status(d).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all) << d;
  // "the new build" is 13 bytes long.
  EXPECT_EQ(progressed, 13u);

  // A tampered package is refused and nothing is kept.
  std::filesystem::remove_all(dir / "kept");
  // The body changes while the signature stays that of the first package.
  peer.routes["https://releases.test/halm-0.11.0.tar.gz"] = ok("the new build, altered");
  auto refused = updater::download_and_verify(peer, s, **found, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update package failed its signature check (the signature does not match the file); nothing was kept");
  // Not even the keep folder may be there after a refusal.
  EXPECT_FALSE(std::filesystem::exists(dir / "kept"));

  // The running version is current: no update.
  s.current_version = "0.11.0";
  auto none = updater::check(peer, s, "linux-x86_64");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Not configured, or the peer fails.
  updater::Settings bare;
  EXPECT_EQ(updater::check(peer, bare, "linux-x86_64").error(), "updates are not configured in this build");
  s.endpoint = "https://elsewhere.test/{{target}}.json";
  // The peer has no route for this address; its error text is passed on behind the prefix.
  EXPECT_EQ(updater::check(peer, s, "linux-x86_64").error(), "update check failed: no route");
}

TEST(Updater, SettingsOverrideTheBuild) {
  config::UpdaterSettings built{"https://built/halm/{{target}}.json", "BUILTKEY"};
  // A null answer means the variable is not set, so the endpoint stays the built one while the key
  // is replaced.
  auto env = [](const char* k) -> const char* { return std::string_view(k) == "HALM_UPDATER_PUBKEY" ? "SETKEY" : nullptr; };
  auto s = updater::settings_from(built, "0.10.0", "/tmp/x", env);
  EXPECT_EQ(s.endpoint, "https://built/halm/{{target}}.json");
  EXPECT_EQ(s.pubkey, "SETKEY");
  EXPECT_FALSE(s.ca_file);
}
