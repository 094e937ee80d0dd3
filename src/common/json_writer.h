// Record writers: JSON built straight into an output buffer, members in the
// order the writer calls them (a record's declared order), in the compact or
// the two-space indented layout.
//
//   std::string out;
//   wire::ObjectWriter w(out);
//   w.field("id", row.id);                  // integers, texts, bools
//   w.field("label", row.label);            // std::optional<T>: null when absent
//   w.field("score", row.score);            // float is written as f32, double as f64
//   w.field_raw("nested", nested_json);     // already written JSON
//   { auto a = w.array("items"); for (auto& i : items) a.item(i); }
//   w.end();
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/value.h"
#include "common/wire.h"

namespace halm::wire {

enum class Layout { Compact, Pretty };

class ArrayWriter;

namespace detail {

// Re-indents a pretty value written at level 0 to sit at `level`.
std::string indent_pretty(std::string_view pretty, int level);
void newline(std::string& out, int level);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Writes one scalar-like value. Non-finite floats become null.
template <class T>
void append_value(std::string& out, const T& v, Layout layout, int level) {
  using U = std::remove_cvref_t<T>;
  if constexpr (is_optional<U>::value) {
    if (v) append_value(out, *v, layout, level);
    else out += "null";
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, float>) {
    out += format_f32(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    out += format_f64(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<U>) {
    char digits[std::numeric_limits<U>::digits10 + 2];  // every digit and a sign
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    append_json_string(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, Value>) {
    out += layout == Layout::Pretty ? indent_pretty(write_pretty(v), level) : write_compact(v);
  } else if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, Null>) {
    out += "null";
  } else {
    static_assert(sizeof(U) == 0, "no JSON form for this type; write it with object()/array()/field_raw()");
  }
}

// What an object and an array writer share: the buffer, the layout, the
// separators between elements and the closing bracket, written once even when
// the writer goes out of scope unclosed.
template <char Open, char Close>
class Container {
 public:
  Container(std::string& out, Layout layout, int level) : out_(&out), layout_(layout), level_(level) {
    out.push_back(Open);
  }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  Container(Container&& o) noexcept
      : out_(o.out_), layout_(o.layout_), level_(o.level_), first_(o.first_), open_(o.open_) {
    o.open_ = false;
  }
  ~Container() { end(); }

  void end() {
    if (!open_) return;
    open_ = false;
    if (layout_ == Layout::Pretty && !first_) newline(*out_, level_);
    out_->push_back(Close);
  }

 protected:
  void begin_element() {
    if (!first_) out_->push_back(',');
    first_ = false;
    if (layout_ == Layout::Pretty) newline(*out_, level_ + 1);
  }

  std::string* out_;
  Layout layout_;
  int level_;
  bool first_ = true;
  bool open_ = true;
};

}  // namespace detail

class ObjectWriter : public detail::Container<'{', '}'> {
 public:
  explicit ObjectWriter(std::string& out, Layout layout = Layout::Compact, int level = 0)
      : Container(out, layout, level) {}
  ObjectWriter(ObjectWriter&&) noexcept = default;

  template <class T>
  ObjectWriter& field(std::string_view key, const T& value) {
    begin_member(key);
    detail::append_value(*out_, value, layout_, level_ + 1);
    return *this;
  }
  ObjectWriter& field(std::string_view key, const char* value) {
    return field(key, std::string_view(value));
  }
  ObjectWriter& field_null(std::string_view key) {
    begin_member(key);
    *out_ += "null";
    return *this;
  }
  // JSON text written elsewhere (a nested record's writer); copied as it is.
  ObjectWriter& field_raw(std::string_view key, std::string_view json) {
    begin_member(key);
    *out_ += json;
    return *this;
  }
  // Leaves the member out when the value is absent.
  template <class T>
  ObjectWriter& field_if(std::string_view key, const std::optional<T>& value) {
    if (value) field(key, *value);
    return *this;
  }
  // A nested object or array member; close it (end() or scope exit) before the next member.
  ObjectWriter object(std::string_view key) {
    begin_member(key);
    return ObjectWriter(*out_, layout_, level_ + 1);
  }
  ArrayWriter array(std::string_view key);
  // A nested member written by a callback given the buffer, layout and level.
  template <class F>
  ObjectWriter& field_with(std::string_view key, F&& write) {
    begin_member(key);
    write(*out_, layout_, level_ + 1);
    return *this;
  }


 private:
  void begin_member(std::string_view key) {
    begin_element();
    append_json_string(*out_, key);
    out_->push_back(':');
    if (layout_ == Layout::Pretty) out_->push_back(' ');
  }
};

class ArrayWriter : public detail::Container<'[', ']'> {
 public:
  explicit ArrayWriter(std::string& out, Layout layout = Layout::Compact, int level = 0)
      : Container(out, layout, level) {}
  ArrayWriter(ArrayWriter&&) noexcept = default;

  template <class T>
  ArrayWriter& item(const T& value) {
    begin_item();
    detail::append_value(*out_, value, layout_, level_ + 1);
    return *this;
  }
  ArrayWriter& item(const char* value) { return item(std::string_view(value)); }
  ArrayWriter& item_raw(std::string_view json) {
    begin_item();
    *out_ += json;
    return *this;
  }
  template <class T>
  ArrayWriter& items(const std::vector<T>& values) {
    for (const auto& v : values) item(v);
    return *this;
  }
  ObjectWriter object() {
    begin_item();
    return ObjectWriter(*out_, layout_, level_ + 1);
  }
  ArrayWriter array() {
    begin_item();
    return ArrayWriter(*out_, layout_, level_ + 1);
  }
  template <class F>
  ArrayWriter& item_with(F&& write) {
    begin_item();
    write(*out_, layout_, level_ + 1);
    return *this;
  }


 private:
  void begin_item() { begin_element(); }
};

inline ArrayWriter ObjectWriter::array(std::string_view key) {
  begin_member(key);
  return ArrayWriter(*out_, layout_, level_ + 1);
}

// A list of scalars as one JSON array.
template <class T>
std::string json_array(const std::vector<T>& values, Layout layout = Layout::Compact) {
  std::string out;
  ArrayWriter(out, layout).items(values).end();
  return out;
}

// The JSON text of one object whose members `fill` writes:
//   return json_object([&](ObjectWriter& o) { o.field("id", r.id).field("name", r.name); });
template <class F>
std::string json_object(F&& fill, Layout layout = Layout::Compact) {
  std::string out;
  ObjectWriter o(out, layout);
  std::forward<F>(fill)(o);
  o.end();
  return out;
}

// The JSON text of an array with one element per row, in order. `write` is
// either (ObjectWriter&, const Row&), filling the row's object, or
// (const Row&) -> JSON text, a record writer whose text is copied as it is.
template <class Rows, class F>
std::string json_array_of(const Rows& rows, F&& write, Layout layout = Layout::Compact) {
  std::string out;
  ArrayWriter a(out, layout);
  for (const auto& row : rows) {
    if constexpr (std::is_invocable_v<F&, ObjectWriter&, decltype(row)>) {
      auto o = a.object();
      write(o, row);
    } else {
      a.item_raw(write(row));
    }
  }
  a.end();
  return out;
}

// The value with the members of every object, at every depth, in ascending
// byte order of their names; of a name given twice the last one counts.
Value sorted_keys(const Value& v);
// Compact JSON of sorted_keys(v).
std::string write_compact_sorted(const Value& v);

}  // namespace halm::wire
