// Minisign signature verification (on libsodium): the key id, Ed25519 over the
// file ("Ed") or over its BLAKE2b-512 hash ("ED"), and the global signature over
// the signature and its trusted comment. Base64 is read strictly.
//
//   auto key = minisign::parse_public_key(key_line);      // or a whole .pub file
//   auto sig = minisign::parse_signature(minisig_text);
//   if (key && sig && minisign::verify(*key, *sig, bytes)) ... trusted
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace halm::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The Base64 key line, or a public-key file ("untrusted comment:" line, key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// A .minisig file: untrusted comment, signature line, trusted comment, global signature.
std::expected<Signature, std::string> parse_signature(std::string_view text);
// Checks the key id, the signature over `message` and the global signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message);

}  // namespace halm::minisign
