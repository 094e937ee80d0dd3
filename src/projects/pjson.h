// JSON as the project files need it: a reader that remembers where every value
// stands (so record errors name a line and column), the member rules of the
// project records, and writers with exact float forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace halm::projects::pj {

inline constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

struct Node {
  enum Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<std::size_t> key_end;  // per member: just past the key's closing quote
  std::vector<std::size_t> key_ws;   // per member: past the blanks after the key
  std::size_t start = 0;             // first byte of the value
  std::size_t end = 0;               // one past its last byte
};

// A reading error: the message and the reader index it is reported at.
struct Err {
  std::string msg;
  std::size_t idx = kNoPos;
};

// Whether values come from a file's text (positions, duplicates possible) or
// from the page's already parsed arguments (no positions, one member per name,
// members seen in ascending name order).
struct Ctx {
  std::string_view text;
  bool page = false;
};

std::expected<Node, Err> parse(std::string_view text);
Node from_value(const wire::Value& v);
// The message with " at line L column C" when it has a position.
std::string render(const Err& e, std::string_view text);

// ---- member rules
std::string unexpected(const Node& n);
Err invalid_type(const Ctx& c, const Node& n, std::string_view expected);
Err invalid_value(const Ctx& c, const Node& n, std::string_view found, std::string_view expected);

std::expected<std::uint32_t, Err> read_u32(const Ctx& c, const Node& n);
std::expected<std::int64_t, Err> read_i64(const Ctx& c, const Node& n);
std::expected<std::uint64_t, Err> read_u64(const Ctx& c, const Node& n);
std::expected<float, Err> read_f32(const Ctx& c, const Node& n);
std::expected<bool, Err> read_bool(const Ctx& c, const Node& n);
std::expected<std::string, Err> read_string(const Ctx& c, const Node& n);
std::expected<std::vector<std::string>, Err> read_string_list(const Ctx& c, const Node& n);
// A unit enumeration: its index in `names`.
std::expected<std::size_t, Err> read_enum(const Ctx& c, const Node& n, std::span<const std::string_view> names);

enum class Policy {
  Required,  // missing: "missing field"
  Default,          // missing in either form: the caller's default; null is read as a value
  Optional,         // null or a missing key: absent; in the array form the position must be there
  OptionalDefault,  // null or missing in either form: absent
};
struct Field {
  std::string_view key;
  Policy policy;
};
// Reads a record in object or array form. `on_field(i, value)` decodes field i;
// `seen` tells the caller which fields were given.
std::expected<void, Err> read_struct(const Ctx& c, const Node& n, std::string_view name, std::span<const Field> fields,
                                     const std::function<std::expected<void, Err>(std::size_t, const Node&)>& on_field,
                                     std::vector<bool>& seen);

// ---- writing
struct J {
  enum Kind : std::uint8_t { Raw, Arr, Obj } kind = Raw;
  std::string raw;
  std::vector<J> items;
  std::vector<std::pair<std::string, J>> members;

  static J null() { return J{Raw, "null", {}, {}}; }
  static J boolean(bool b) { return J{Raw, b ? "true" : "false", {}, {}}; }
  static J str(std::string_view s);
  static J i64(std::int64_t v);
  static J u64(std::uint64_t v);
  static J f32(float v);
  static J arr() { return J{Arr, {}, {}, {}}; }
  static J obj() { return J{Obj, {}, {}, {}}; }
  J& add(std::string key, J v) {
    members.emplace_back(std::move(key), std::move(v));
    return *this;
  }
  J& push(J v) {
    items.push_back(std::move(v));
    return *this;
  }
};
std::string compact(const J& j);
// Two blanks per level, no line feed after the final bracket.
std::string pretty(const J& j);
std::string json_string(std::string_view s);

// Shortest round-trip form of a float32: 0.75, 1.0, 1e16, 1.5e-7; null when not finite.
std::string format_f32(float f);
// How a float64 shows in a reader message ("1.0", "0.5", "100000000000000000000.0").
std::string display_f64(double d);

}  // namespace halm::projects::pj
