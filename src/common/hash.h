// SHA-256 and SipHash-1-3.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halm::hash {
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // 64 lower-case hex digits
// Incremental SHA-256 for large files.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();
 private:
  void* ctx_;
};
std::string hex(std::string_view bytes);
// SipHash-1-3 with the given keys (the standard library's default hasher uses (0,0)).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
}  // namespace halm::hash
