// The in-memory JSON value read from and written to the page.
//
// Unlike a map-based value it keeps object members in document order and keeps
// repeated keys, and it keeps signed, unsigned and floating-point numbers apart,
// because the readers built on it must report "duplicate field", name the exact
// number that was out of range, and accept 800 where a float is expected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halm::wire {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // document order, duplicates kept

struct Null {
  bool operator==(const Null&) const = default;
};

struct Value {
  // Integers: non-negative ones that fit are Int; larger positive ones are UInt.
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v;

  Value() : v(Null{}) {}
  Value(Null) : v(Null{}) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(std::int64_t i) : v(i) {}
  Value(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) v = static_cast<std::int64_t>(u); else v = u;
  }
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<Null>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
  bool is_uint() const { return std::holds_alternative<std::uint64_t>(v); }
  bool is_float() const { return std::holds_alternative<double>(v); }
  bool is_number() const { return is_int() || is_uint() || is_float(); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }

  const std::string& str() const { return std::get<std::string>(v); }
  const Array& arr() const { return std::get<Array>(v); }
  Array& arr() { return std::get<Array>(v); }
  const Object& obj() const { return std::get<Object>(v); }
  Object& obj() { return std::get<Object>(v); }

  // Member lookup on an object: the LAST occurrence wins, as a map-based reader
  // of the page's arguments would see it. Null when absent or not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;
};

}  // namespace halm::wire
