/*
 * Hashes bytes with SHA-256 through OpenSSL's EVP interface and with a SipHash-1-3 written out
 * here. The one-shot function reuses a context kept per thread, while the incremental class owns
 * its own, so the two can be interleaved on one thread. Both use the same fetched algorithm
 * object, and OpenSSL failures are thrown as std::runtime_error.
 */
#include "common/hash.h"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

namespace halm::hash {

namespace {

// The algorithm is looked up once per process; it is never freed (hashing
// threads may outlive main).
const EVP_MD* sha256_md() {
  // If the fetch throws, the static stays uninitialised and the next call tries again.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) throw std::runtime_error("sha256: digest algorithm unavailable");
    return m;
  }();
  return md;
}

// One digest context per thread, reset for every one-shot hash.
EVP_MD_CTX* thread_ctx() {
  thread_local struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  } holder;
  if (holder.ctx == nullptr) throw std::runtime_error("sha256: digest context could not be set up");
  return holder.ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // The destructor does not run for a constructor that throws, so the context is freed here;
  // EVP_MD_CTX_free accepts null.
  if (ctx_ == nullptr || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("sha256: digest context could not be set up");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("sha256: update failed");
  }
}

// Finalising ends the digest and nothing here starts a new one, so call this once, after the last
// update.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) != 1 || n != out.size()) {
    throw std::runtime_error("sha256: final failed");
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  EVP_MD_CTX* ctx = thread_ctx();
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1 || EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) {
    throw std::runtime_error("sha256: digest failed");
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Plain char may be signed, and a byte such as 0xAF would then index before the table; as
    // unsigned it gives 10 and 15, "af".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256(bytes);
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};
}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  Sip s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
        k1 ^ 0x7465646279746573ULL};
  const std::size_t n = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Loads the word little-endian on any host: the highest byte goes in first and p[i] ends up
    // lowest.
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<std::size_t>(k)];
    s.compress(m);
  }
  // The closing block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. For 11 bytes it is 11 << 56 | p[8] | p[9] << 8 | p[10] << 16.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace halm::hash
