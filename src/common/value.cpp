/*
 * Finds an object's member by a linear scan of its stored pairs.
 */
#include "common/value.h"

namespace halm::wire {

const Value* Value::find(std::string_view key) const {
  const auto* o = std::get_if<Object>(&v);
  if (!o) return nullptr;
  // From the back, so the first match is the last duplicate: {"a":1,"a":2} gives 2.
  for (auto it = o->rbegin(); it != o->rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

}  // namespace halm::wire
