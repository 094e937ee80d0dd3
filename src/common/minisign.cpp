/*
 * Reads minisign keys and signatures from text and checks them with libsodium. Both parsers split
 * the text into lines, decode Base64 to an exact length and cut the bytes into fields at fixed
 * offsets. verify takes the two results and checks the key id, the file signature and the trusted
 * comment in that order; the first failure ends the work and comes back as text.
 */
#include "common/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/base64.h"

namespace halm::minisign {
namespace {

// sodium_init returns 1 when the library was already started and a negative value on failure,
// hence the >= 0. The static runs it once, and a failure is remembered for the life of the
// process.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a small text file; a CR before each LF is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The pieces are views into text, so text must outlive them. A final line break adds no empty
  // line: "a\nb\n" gives two lines, while "a\n\n" gives "a" and an empty one.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::expected<std::string, std::string> decode_exact(std::string_view b64, std::size_t len, std::string_view what) {
  auto raw = base64::decode(b64);
  if (!raw) return std::unexpected(std::string(what) + ": " + raw.error());
  // The exact length is what keeps the callers' memcpy offsets within the decoded bytes.
  if (raw->size() != len) return std::unexpected(std::string(what) + " has the wrong length");
  return raw;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view line;
  // A comment line counts as one only when another line follows; alone, it goes to the decoder as
  // if it were the key. Empty text leaves line empty.
  if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) line = lines[1];
  else if (!lines.empty()) line = lines[0];
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets 2
  // and 10 below.
  auto raw = decode_exact(line, 42, "public key");
  if (!raw) return std::unexpected(raw.error());
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("public key: unsupported algorithm"));
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4) return std::unexpected(std::string("signature: too few lines"));
  if (!lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("signature: no untrusted comment line"));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("signature: no trusted comment line"));
  // Empty lines after the fourth are tolerated; other text there is refused.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return std::unexpected(std::string("signature: unexpected text after the global signature"));
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto sig = decode_exact(lines[1], 74, "signature");
  if (!sig) return std::unexpected(sig.error());
  Signature s;
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (sig->compare(0, 2, "ED") == 0) s.prehashed = true;
  else if (sig->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("signature: unsupported algorithm"));
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact(lines[3], 64, "global signature");
  if (!global) return std::unexpected(global.error());
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  if (key.key_id != sig.key_id) return std::unexpected(std::string("signed with another key"));
  int rc;
  if (sig.prehashed) {
    // The maximum is 64 bytes, which makes this BLAKE2b-512. Another output size would yield a
    // different hash, and prehashed signatures would stop matching.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected(std::string("the signature does not match the file"));
  // The global signature covers the 64 raw signature bytes followed directly by the comment text
  // without its "trusted comment: " prefix. The order and the missing separator are part of what
  // was signed.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  return {};
}

}  // namespace halm::minisign
