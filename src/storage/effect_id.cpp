#include "storage/effect_id.h"

#include <cstdint>

#include "common/hash.h"

namespace halm::storage {

namespace {

void feed_field(hash::Sha256& h, std::string_view field) {
  // Only the low 32 bits of the length take part; a field that long is never
  // formed by a caller.
  const auto n = static_cast<std::uint32_t>(field.size());
  const char len[4] = {static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
                       static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  h.update(std::string_view(len, 4));
  h.update(field);
}

}  // namespace

std::string effect_id(std::string_view owner_run_id, std::string_view op_id, std::string_view plan_version) {
  static constexpr char kTag[] = "tessel.effect.v1";
  hash::Sha256 h;
  h.update(std::string_view(kTag, sizeof(kTag)));  // the tag and its terminating zero byte
  feed_field(h, owner_run_id);
  feed_field(h, op_id);
  feed_field(h, plan_version);
  const auto digest = h.finish();
  return hash::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace halm::storage
