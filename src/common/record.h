// Typed reading of records from JSON, with the page's exact reader messages.
//
// A record is declared once, fields in declared order:
//
//   const wire::RecordSpec<LeaseFence> kLeaseFence =
//       wire::RecordSpec<LeaseFence>("LeaseFence")
//           .required("run_id", &LeaseFence::run_id, wire::text())
//           .required("fencing_token", &LeaseFence::fencing_token, wire::i64());
//
// and read from a value in object form (members by name) or array form (fields
// by position), nested records in either form:
//
//   auto fence = wire::read_value(wire::record(kLeaseFence), value);   // bare messages
//   auto state = wire::read_text(wire::record(kState), file_text);     // "... at line L column C"
//
// Readers of different records differ in these ways, each chosen per field,
// per record or per call, never globally:
//   - field: required / defaulted (both forms) / optional (absent when the key
//     is missing, but its array position must be given), null_as_default();
//   - record: unknown keys ignored or refused (deny_unknown), key case;
//   - call: objects seen in document order with repeated keys refused, or as a
//     map (ascending key order, one value per key, the last one kept).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/value.h"
#include "common/wire.h"
#include "common/wire_source.h"

namespace halm::wire {

// How the objects of the input are walked.
enum class Members {
  InOrder,  // document order; a field key given twice is "duplicate field"
  ByKey,    // ascending byte order of the key, one value per key (the last given)
};

// Where the value being read came from; decides the few messages that differ.
enum class Source {
  Value,   // a value already parsed (command arguments)
  Text,    // JSON text read directly (messages end with the position)
  Buffer,  // the buffered entries of a tagged enum
};

struct ReadError {
  std::string message;
  std::optional<std::size_t> offset;  // byte offset in the text where reading stopped
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

struct ReadCtx {
  Source source = Source::Value;
  Members members = Members::InOrder;
  std::string_view text;  // Source::Text only
};

// The value being read, with its place in the text when there is one.
struct In {
  const Value& v;
  const SourceNode* src = nullptr;
};

// A reader of one kind of value.
template <class T>
struct Kind {
  using type = T;
  std::function<ReadResult<T>(In, const ReadCtx&)> read;
  std::string expecting;  // what a refusal says was expected
};

// ---- message and position helpers (record.cpp)
namespace detail {

std::string one_of(const std::vector<std::string>& names);
ReadError invalid_type(In in, const ReadCtx& ctx, std::string_view expected);
ReadError invalid_value(In in, const ReadCtx& ctx, std::string_view expected);
ReadError custom(std::string message);
// Gives a still unplaced error the place where reading of a container stopped
// after one of its elements or members.
void place_after_element(ReadError& e, const ReadCtx& ctx, const SourceNode* container, std::size_t kid);
void place_after_member(ReadError& e, const ReadCtx& ctx, const SourceNode* container, std::size_t kid);
void place_at_end(ReadError& e, const ReadCtx& ctx, const SourceNode* container);
std::size_t after_key(const ReadCtx& ctx, const SourceNode& member);
std::size_t skip_ws(std::string_view text, std::size_t i);
const SourceNode* kid(const SourceNode* src, std::size_t i);

struct MemberRef {
  const std::string* key;
  const Value* value;
  std::size_t index;  // position in the object (for the source node)
};
std::vector<MemberRef> members(const Value& object, const ReadCtx& ctx);

// Hands `f` the members of an object in the order members() lists them, until
// it answers an error; in document order they are walked in place.
template <class F>
std::optional<ReadError> for_each_member(const Value& object, const ReadCtx& ctx, F&& f) {
  if (ctx.members == Members::InOrder) {
    const auto& o = object.obj();
    for (std::size_t i = 0; i < o.size(); ++i)
      if (auto e = f(MemberRef{&o[i].first, &o[i].second, i})) return e;
    return std::nullopt;
  }
  for (const auto& m : members(object, ctx))
    if (auto e = f(m)) return e;
  return std::nullopt;
}

// "a", "aB": snake_case to camelCase.
std::string camel_case(std::string_view snake);
std::string length_text(std::string_view expecting, std::size_t fields);

}  // namespace detail

// ---- scalar kinds
Kind<std::string> text();
Kind<bool> boolean();
Kind<double> f64();
Kind<float> f32();
Kind<Value> any_json();  // any value, taken whole (null included)

template <class I>
Kind<I> integer(std::string expecting) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  Kind<I> k;
  k.expecting = expecting;
  k.read = [expecting](In in, const ReadCtx& ctx) -> ReadResult<I> {
    if (const auto* i = std::get_if<std::int64_t>(&in.v.v)) {
      if (std::in_range<I>(*i)) return static_cast<I>(*i);
      return std::unexpected(detail::invalid_value(in, ctx, expecting));
    }
    if (const auto* u = std::get_if<std::uint64_t>(&in.v.v)) {
      if (std::in_range<I>(*u)) return static_cast<I>(*u);
      return std::unexpected(detail::invalid_value(in, ctx, expecting));
    }
    return std::unexpected(detail::invalid_type(in, ctx, expecting));
  };
  return k;
}
inline Kind<std::int64_t> i64() { return integer<std::int64_t>("i64"); }
inline Kind<std::uint64_t> u64() { return integer<std::uint64_t>("u64"); }
inline Kind<std::uint64_t> usize() { return integer<std::uint64_t>("usize"); }
inline Kind<std::int32_t> i32() { return integer<std::int32_t>("i32"); }
inline Kind<std::uint32_t> u32() { return integer<std::uint32_t>("u32"); }
inline Kind<std::uint16_t> u16() { return integer<std::uint16_t>("u16"); }
inline Kind<std::uint8_t> u8() { return integer<std::uint8_t>("u8"); }

// ---- composite kinds

// null reads as absent; anything else as the inner kind.
template <class T>
Kind<std::optional<T>> optional(Kind<T> inner) {
  Kind<std::optional<T>> k;
  k.expecting = inner.expecting;
  k.read = [inner = std::move(inner)](In in, const ReadCtx& ctx) -> ReadResult<std::optional<T>> {
    if (in.v.is_null()) return std::optional<T>();
    auto r = inner.read(in, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  };
  return k;
}

template <class T>
Kind<std::vector<T>> list(Kind<T> element) {
  Kind<std::vector<T>> k;
  k.expecting = "a sequence";
  k.read = [element = std::move(element)](In in, const ReadCtx& ctx) -> ReadResult<std::vector<T>> {
    if (!in.v.is_array()) return std::unexpected(detail::invalid_type(in, ctx, "a sequence"));
    std::vector<T> out;
    const auto& a = in.v.arr();
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto r = element.read(In{a[i], detail::kid(in.src, i)}, ctx);
      if (!r) {
        detail::place_after_element(r.error(), ctx, in.src, i);
        return std::unexpected(std::move(r.error()));
      }
      out.push_back(std::move(*r));
    }
    return out;
  };
  return k;
}

// An object used as a map from its keys; a key given again replaces the entry.
template <class T>
Kind<std::map<std::string, T>> map(Kind<T> element) {
  Kind<std::map<std::string, T>> k;
  k.expecting = "a map";
  k.read = [element = std::move(element)](In in, const ReadCtx& ctx) -> ReadResult<std::map<std::string, T>> {
    if (!in.v.is_object()) return std::unexpected(detail::invalid_type(in, ctx, "a map"));
    std::map<std::string, T> out;
    if (ctx.members == Members::ByKey && !in.src) {
      // An already-parsed value is a sorted map: entries are met in key order,
      // so of two bad entries the smaller key is the one reported.
      for (const auto& m : detail::members(in.v, ctx)) {
        auto r = element.read(In{*m.value, nullptr}, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        out.insert_or_assign(*m.key, std::move(*r));
      }
      return out;
    }
    const auto& o = in.v.obj();
    for (std::size_t i = 0; i < o.size(); ++i) {
      auto r = element.read(In{o[i].second, detail::kid(in.src, i)}, ctx);
      if (!r) {
        detail::place_after_member(r.error(), ctx, in.src, i);
        return std::unexpected(std::move(r.error()));
      }
      out.insert_or_assign(o[i].first, std::move(*r));
    }
    return out;
  };
  return k;
}

// A two-element array read as a pair (a tuple of size 2).
template <class A, class B>
Kind<std::pair<A, B>> pair(Kind<A> first, Kind<B> second) {
  Kind<std::pair<A, B>> k;
  k.expecting = "a tuple of size 2";
  k.read = [first = std::move(first), second = std::move(second)](In in, const ReadCtx& ctx)
      -> ReadResult<std::pair<A, B>> {
    if (!in.v.is_array()) return std::unexpected(detail::invalid_type(in, ctx, "a tuple of size 2"));
    const auto& a = in.v.arr();
    auto short_by = [&](std::size_t n) {
      ReadError e = detail::custom("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
      detail::place_at_end(e, ctx, in.src);
      return std::unexpected(std::move(e));
    };
    if (a.empty()) return short_by(0);
    auto x = first.read(In{a[0], detail::kid(in.src, 0)}, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    if (a.size() < 2) return short_by(1);
    auto y = second.read(In{a[1], detail::kid(in.src, 1)}, ctx);
    if (!y) return std::unexpected(std::move(y.error()));
    if (a.size() > 2) {
      ReadError e;
      if (ctx.source == Source::Text) {
        e = detail::custom("trailing characters");
        e.offset = in.src->kids[2].start + 1;
      } else if (ctx.source == Source::Buffer) {
        e = detail::custom("invalid length " + std::to_string(a.size()) + ", expected 2 elements in sequence");
      } else {
        e = detail::custom("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
      }
      return std::unexpected(std::move(e));
    }
    return std::pair<A, B>(std::move(*x), std::move(*y));
  };
  return k;
}

// An enumeration of names: a string naming one, or an object whose single
// member is named after one and holds null. E is built from the name's index.
ReadResult<std::size_t> read_unit_variant(In in, const ReadCtx& ctx, const std::vector<std::string>& names);

template <class E>
Kind<E> unit_enum(std::vector<std::string> names) {
  Kind<E> k;
  k.expecting = "string or map";
  k.read = [names = std::move(names)](In in, const ReadCtx& ctx) -> ReadResult<E> {
    auto r = read_unit_variant(in, ctx, names);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<E>(*r);
  };
  return k;
}

// ---- records

enum class KeyCase { AsDeclared, Camel };

template <class T>
class RecordSpec {
 public:
  // `name` is the record's name in messages ("struct <name>").
  explicit RecordSpec(std::string name, KeyCase keys = KeyCase::AsDeclared)
      : name_(std::move(name)), expecting_("struct " + name_), keys_(keys) {}

  // The struct variant `variant` of the tagged enum `enum_name`
  // ("struct variant <enum>::<variant>").
  static RecordSpec variant_of(std::string_view enum_name, std::string_view variant, KeyCase keys = KeyCase::AsDeclared) {
    RecordSpec r(std::string(enum_name) + "::" + std::string(variant), keys);
    r.expecting_ = "struct variant " + r.name_;
    return r;
  }

  // Must be given: "missing field `k`", or the invalid length at its position.
  template <class M>
  RecordSpec& required(std::string_view key, M T::*member, Kind<M> kind) {
    return add(key, member, std::move(kind), Need::Required, std::optional<M>{});
  }
  // Takes `fallback` when its key is missing, or when an array ends before it.
  template <class M>
  RecordSpec& defaulted(std::string_view key, M T::*member, Kind<M> kind, M fallback = M{}) {
    return add(key, member, std::move(kind), Need::Default, std::optional<M>(std::move(fallback)));
  }
  // Absent when its key is missing or null; in the array form its position
  // must be given (null for absent).
  template <class M>
  RecordSpec& optional(std::string_view key, std::optional<M> T::*member, Kind<M> kind) {
    return add(key, member, wire::optional(std::move(kind)), Need::ObjectOnly,
               std::optional<std::optional<M>>(std::optional<M>()));
  }
  // For the field declared last: a null value counts as absent (its default).
  RecordSpec& null_as_default() {
    fields_.back().null_is_default = true;
    return *this;
  }
  // A key that names no field is refused ("unknown field `k`, expected ...")
  // instead of skipped.
  RecordSpec& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::string& expecting() const { return expecting_; }
  std::size_t size() const { return fields_.size(); }

  ReadResult<T> read(In in, const ReadCtx& ctx) const {
    if (in.v.is_object()) return read_object(in, ctx);
    if (in.v.is_array()) return read_array(in, ctx);
    return std::unexpected(detail::invalid_type(in, ctx, expecting_));
  }

  // Reads the record's own content from the entries of a tagged enum.
  ReadResult<T> read_content(In in, const ReadCtx& ctx) const { return read(in, ctx); }

 private:
  enum class Need { Required, Default, ObjectOnly };

  // The fields a reading has met are kept in a fixed set, not allocated.
  static constexpr std::size_t kMaxFields = 64;

  struct Field {
    std::string key;
    Need need;
    bool null_is_default = false;
    std::function<std::optional<ReadError>(T&, In, const ReadCtx&)> read;
    std::function<void(T&)> set_default;
  };

  template <class M>
  RecordSpec& add(std::string_view key, M T::*member, Kind<M> kind, Need need, std::optional<M> fallback) {
    if (fields_.size() == kMaxFields)
      throw std::length_error("record " + name_ + " has more than " + std::to_string(kMaxFields) + " fields");
    Field f;
    f.key = keys_ == KeyCase::Camel ? detail::camel_case(key) : std::string(key);
    f.need = need;
    f.read = [member, kind = std::move(kind)](T& out, In in, const ReadCtx& ctx) -> std::optional<ReadError> {
      auto r = kind.read(in, ctx);
      if (!r) return std::move(r.error());
      out.*member = std::move(*r);
      return std::nullopt;
    };
    if (fallback) {
      f.set_default = [member, value = std::move(*fallback)](T& out) { out.*member = value; };
    }
    fields_.push_back(std::move(f));
    return *this;
  }

  std::optional<ReadError> read_field(const Field& f, T& out, In in, const ReadCtx& ctx) const {
    if (f.null_is_default && in.v.is_null() && f.set_default) {
      f.set_default(out);
      return std::nullopt;
    }
    return f.read(out, in, ctx);
  }

  std::optional<std::size_t> field_index(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].key == key) return i;
    return std::nullopt;
  }

  ReadError unknown_field(const std::string& key) const {
    std::vector<std::string> names;
    for (const auto& f : fields_) names.push_back(f.key);
    if (names.empty()) return detail::custom("unknown field `" + key + "`, there are no fields");
    return detail::custom("unknown field `" + key + "`, expected " + detail::one_of(names));
  }

  ReadResult<T> read_object(In in, const ReadCtx& ctx) const {
    T out{};
    std::bitset<kMaxFields> seen;
    auto failed = detail::for_each_member(in.v, ctx, [&](const detail::MemberRef& m) -> std::optional<ReadError> {
      const SourceNode* node = detail::kid(in.src, m.index);
      auto idx = field_index(*m.key);
      if (!idx) {
        if (!deny_unknown_) return std::nullopt;
        ReadError e = unknown_field(*m.key);
        // Refused as soon as the key is read; the reader has then looked past
        // the blanks after it, as for a repeated key.
        if (node && ctx.source == Source::Text) e.offset = detail::after_key(ctx, *node);
        return e;
      }
      if (seen[*idx]) {
        ReadError e = detail::custom("duplicate field `" + *m.key + "`");
        if (node && ctx.source == Source::Text) e.offset = detail::after_key(ctx, *node);
        return e;
      }
      seen[*idx] = true;
      auto e = read_field(fields_[*idx], out, In{*m.value, node}, ctx);
      if (e) detail::place_after_member(*e, ctx, in.src, m.index);
      return e;
    });
    if (failed) return std::unexpected(std::move(*failed));
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      const Field& f = fields_[i];
      if (f.need == Need::Required) {
        ReadError e = detail::custom("missing field `" + f.key + "`");
        detail::place_at_end(e, ctx, in.src);
        return std::unexpected(std::move(e));
      }
      if (f.set_default) f.set_default(out);
    }
    return out;
  }

  ReadResult<T> read_array(In in, const ReadCtx& ctx) const {
    T out{};
    const auto& a = in.v.arr();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if (i < a.size()) {
        if (auto e = read_field(f, out, In{a[i], detail::kid(in.src, i)}, ctx)) {
          detail::place_after_element(*e, ctx, in.src, i);
          return std::unexpected(std::move(*e));
        }
        continue;
      }
      if (f.need != Need::Default) {
        ReadError e = detail::custom("invalid length " + std::to_string(i) + ", expected " +
                                     detail::length_text(expecting_, fields_.size()));
        detail::place_at_end(e, ctx, in.src);
        return std::unexpected(std::move(e));
      }
      f.set_default(out);
    }
    if (a.size() > fields_.size()) {
      ReadError e;
      if (ctx.source == Source::Text) {
        e = detail::custom("trailing characters");
        if (in.src) e.offset = in.src->kids[fields_.size()].start + 1;
      } else if (ctx.source == Source::Buffer) {
        std::size_t n = fields_.size();
        e = detail::custom("invalid length " + std::to_string(a.size()) + ", expected " + std::to_string(n) +
                           (n == 1 ? " element in sequence" : " elements in sequence"));
      } else {
        e = detail::custom("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
      }
      return std::unexpected(std::move(e));
    }
    return out;
  }

  std::string name_;
  std::string expecting_;
  KeyCase keys_;
  bool deny_unknown_ = false;
  std::vector<Field> fields_;
};

// A record as a field kind (the RecordSpec is copied).
template <class T>
Kind<T> record(const RecordSpec<T>& spec) {
  auto s = std::make_shared<const RecordSpec<T>>(spec);
  Kind<T> k;
  k.expecting = s->expecting();
  k.read = [s](In in, const ReadCtx& ctx) { return s->read(in, ctx); };
  return k;
}
// The same without a copy, for a record that contains itself; the RecordSpec must outlive the kind.
template <class T>
Kind<T> record_ref(const RecordSpec<T>& spec) {
  Kind<T> k;
  k.expecting = spec.expecting();
  k.read = [s = &spec](In in, const ReadCtx& ctx) { return s->read(in, ctx); };
  return k;
}

// ---- internally tagged enums: the tag is a member of the value itself
// ({"mode": "update", "expected_rev": 7}) or, in array form, its first element
// (["update", 7]); the other members or elements are the variant's fields.

namespace detail {

struct TagFound {
  std::size_t variant;
  Value rest;                     // the other members (object) or elements (array)
};
struct TagRules {
  std::string enum_name;
  std::string tag_key;
  std::vector<std::string> tags;
  bool accept_index = false;
  bool judged_whole = false;
};
ReadResult<TagFound> split_tagged(In in, const ReadCtx& ctx, const TagRules& rules);
ReadError unit_variant_rest(const Value& rest);

}  // namespace detail

template <class V>
class TaggedSpec {
 public:
  TaggedSpec(std::string enum_name, std::string tag_key) {
    rules_.enum_name = std::move(enum_name);
    rules_.tag_key = std::move(tag_key);
  }

  // A variant with fields, read as its record from the remaining entries.
  template <class A>
  TaggedSpec& variant(std::string tag, const RecordSpec<A>& spec) {
    rules_.tags.push_back(std::move(tag));
    auto s = std::make_shared<const RecordSpec<A>>(spec);
    readers_.push_back([s](In in, const ReadCtx& ctx) -> ReadResult<V> {
      auto r = s->read_content(in, ctx);
      if (!r) return std::unexpected(std::move(r.error()));
      return V(std::move(*r));
    });
    return *this;
  }
  // A variant without fields. Further members are ignored; further array
  // elements are refused unless `ignore_extra_elements`.
  TaggedSpec& unit(std::string tag, V value, bool ignore_extra_elements = false) {
    rules_.tags.push_back(std::move(tag));
    readers_.push_back([value = std::move(value), ignore_extra_elements](In in, const ReadCtx&) -> ReadResult<V> {
      if (in.v.is_array() && !in.v.arr().empty() && !ignore_extra_elements)
        return std::unexpected(detail::unit_variant_rest(in.v));
      return value;
    });
    return *this;
  }
  // The tag may also be an unsigned integer: the variant's position.
  TaggedSpec& accept_index() {
    rules_.accept_index = true;
    return *this;
  }
  // The whole value is taken before its tag is judged, so a tag that names no
  // variant, or is not a name at all, is reported where reading of the value
  // stopped (placed by the container around it), not at the tag's own value.
  TaggedSpec& judge_tag_after_value() {
    rules_.judged_whole = true;
    return *this;
  }

  std::string expecting() const { return "internally tagged enum " + rules_.enum_name; }

  ReadResult<V> read(In in, const ReadCtx& ctx) const {
    auto found = detail::split_tagged(in, ctx, rules_);
    if (!found) return std::unexpected(std::move(found.error()));
    ReadCtx inner = ctx;
    inner.source = Source::Buffer;
    auto r = readers_[found->variant](In{found->rest, nullptr}, inner);
    if (!r) {
      r.error().offset.reset();  // placed by the container around the enum
      return std::unexpected(std::move(r.error()));
    }
    return r;
  }

 private:
  detail::TagRules rules_;
  std::vector<std::function<ReadResult<V>(In, const ReadCtx&)>> readers_;
};

template <class V>
Kind<V> tagged(const TaggedSpec<V>& spec) {
  auto s = std::make_shared<const TaggedSpec<V>>(spec);
  Kind<V> k;
  k.expecting = s->expecting();
  k.read = [s](In in, const ReadCtx& ctx) { return s->read(in, ctx); };
  return k;
}

// ---- entry points

// Reads an already parsed value; messages carry no position.
template <class T>
std::expected<T, std::string> read_value(const Kind<T>& kind, const Value& v, Members members = Members::InOrder) {
  ReadCtx ctx;
  ctx.source = Source::Value;
  ctx.members = members;
  auto r = kind.read(In{v, nullptr}, ctx);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// Reads JSON text: syntax errors and reader errors alike end with
// " at line L column C", the place where reading stopped.
std::string with_position(std::string_view text, const ReadError& e);

template <class T>
std::expected<T, std::string> read_text(const Kind<T>& kind, std::string_view text) {
  auto doc = parse_with_source_partial(text);
  ReadCtx ctx;
  ctx.source = Source::Text;
  ctx.text = text;
  if (doc.error) {
    // A streaming reader stops at the first fault it meets: a fault of the
    // records in the text before the syntax error is reported instead of it.
    if (doc.tree) {
      auto r = kind.read(In{doc.doc.value, &doc.doc.root}, ctx);
      if (!r && r.error().offset && *r.error().offset < doc.error->offset)
        return std::unexpected(with_position(text, r.error()));
    }
    return std::unexpected(std::move(doc.error->message));
  }
  auto r = kind.read(In{doc.doc.value, &doc.doc.root}, ctx);
  if (!r) return std::unexpected(with_position(text, r.error()));
  return std::move(*r);
}

// A record reader in the shape the command layer takes (value in, detail text out).
template <class T>
std::function<std::expected<T, std::string>(const Value&)> value_reader(Kind<T> kind,
                                                                        Members members = Members::InOrder) {
  return [kind = std::move(kind), members](const Value& v) { return read_value(kind, v, members); };
}

}  // namespace halm::wire
