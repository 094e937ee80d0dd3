// minisign signatures made by the minisign tool, checked by our verifier.
#include "common/minisign.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/minisign_signer.h"

using namespace halm;
using halm::testing::MinisignSigner;
using halm::testing::TempDir;
using halm::testing::write_file;

namespace {

// Folds parse and verify failures into one result, so a refusal alone does not say which step
// refused.
std::expected<void, std::string> check(const minisign::PublicKey& key, std::string_view sig_text, std::string_view message) {
  auto sig = minisign::parse_signature(sig_text);
  if (!sig) return std::unexpected(sig.error());
  return minisign::verify(key, *sig, message);
}

}  // namespace

TEST(Minisign, SignaturesOfTheToolVerifyAndTamperingIsRefused) {
  TempDir dir("halm-minisign");
  MinisignSigner signer(dir.path());
  ASSERT_TRUE(signer.ok()) << "the minisign tool is missing";
  // The second signer works in its own folder and serves only to supply a public key that did not
  // make the signatures.
  std::filesystem::create_directories(dir / "other");
  MinisignSigner stranger(dir / "other");
  ASSERT_TRUE(stranger.ok());

  const std::string body = "package bytes \x01\x02\x03";
  // The tool signs this file while the verifier is handed body from memory, so the two must hold
  // the same bytes.
  write_file(dir / "pkg.tar.gz", body);
  const std::string prehashed = signer.sign(dir / "pkg.tar.gz", "version 0.11.0");
  // The third argument asks for the legacy form, which signs the message itself; the prehashed
  // form signs its BLAKE2b hash. The verifier has to accept both.
  const std::string legacy = signer.sign(dir / "pkg.tar.gz", "legacy one", true);
  ASSERT_FALSE(prehashed.empty());
  ASSERT_FALSE(legacy.empty());

  auto key = minisign::parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  auto sig = minisign::parse_signature(prehashed);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "version 0.11.0");
  EXPECT_TRUE(check(*key, prehashed, body));
  EXPECT_TRUE(check(*key, legacy, body));

  std::string altered_comment = prehashed;
  // The replacement has the same 14 characters in length and leaves the signature lines untouched.
  // Only minisign's second signature, which covers the first signature and the trusted comment,
  // can expose the change.
  altered_comment.replace(altered_comment.find("version 0.11.0"), 14, "version 9.99.9");
  auto stranger_key = minisign::parse_public_key(stranger.public_key_file());
  ASSERT_TRUE(stranger_key);
  struct Case {
    const char* name;
    // Held by reference, so the parsed keys must outlive the table.
    const minisign::PublicKey& key;
    std::string sig;
    std::string message;
  } cases[] = {
      {"tampered package", *key, prehashed, body + "!"},
      {"tampered, legacy signature", *key, legacy, "x" + body},
      {"another key", *stranger_key, prehashed, body},
      {"altered trusted comment", *key, altered_comment, body},
  };
  for (const auto& c : cases) EXPECT_FALSE(check(c.key, c.sig, c.message)) << c.name;
}
