/*
 * Supplies indentation for pretty JSON and builds key-sorted copies of values, so that objects
 * differing just in the order of distinct keys reach write_compact alike.
 */
#include "common/json_writer.h"

#include <algorithm>

namespace halm::wire {

namespace detail {

void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

std::string indent_pretty(std::string_view pretty, int level) {
  if (level == 0) return std::string(pretty);
  // Line feeds occur only between tokens: inside strings they are escaped.
  std::string out;
  out.reserve(pretty.size());
  for (char c : pretty) {
    out.push_back(c);
    // The first line gets no indent, so the caller must already stand at its position.
    if (c == '\n') out.append(static_cast<std::size_t>(level) * 2, ' ');
  }
  return out;
}

}  // namespace detail

Value sorted_keys(const Value& v) {
  if (v.is_array()) {
    Array a;
    a.reserve(v.arr().size());
    for (const auto& e : v.arr()) a.push_back(sorted_keys(e));
    return Value(std::move(a));
  }
  if (!v.is_object()) return v;
  std::vector<const Member*> order;
  for (const auto& m : v.obj()) order.push_back(&m);
  // Stability keeps equal keys in their original order, so the skip below leaves the last one:
  // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. Sorting pointers avoids copying members.
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  Object o;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    o.emplace_back();
    o.back().first = order[i]->first;
    o.back().second = sorted_keys(order[i]->second);
  }
  return Value(std::move(o));
}

std::string write_compact_sorted(const Value& v) { return write_compact(sorted_keys(v)); }

}  // namespace halm::wire
