/*
 * Holds the shared parts of reading records out of parsed JSON: error texts, error positions,
 * member order, tag and variant matching, and the basic kinds. A reader gets a value with an
 * optional source node, plus a context that says whether the input is text. An error gets an
 * offset only for text with a source node; one left without can be placed later by an outer
 * container, and an offset already set is kept. with_position finally turns the offset into a line
 * and column.
 */
#include "common/record.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halm::wire {

namespace detail {

// One name stands alone, two are joined by "or", and three or more follow "one of" with commas. An
// empty list would leave a bare "one of ", so unknown_variant deals with that case before calling.
std::string one_of(const std::vector<std::string>& names) {
  auto q = [](const std::string& n) { return "`" + n + "`"; };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

namespace {

// A reader of text stops after a scalar it rejects, but only looks at the
// bracket of an array or object.
std::optional<std::size_t> scalar_stop(In in, const ReadCtx& ctx) {
  // For the text 12 the answer is its end, 2; for [12] it is the start, 0.
  if (ctx.source != Source::Text || !in.src) return std::nullopt;
  if (in.v.is_array() || in.v.is_object()) return in.src->start;
  return in.src->end;
}

}  // namespace

ReadError invalid_type(In in, const ReadCtx& ctx, std::string_view expected) {
  return ReadError{"invalid type: " + unexpected(in.v) + ", expected " + std::string(expected), scalar_stop(in, ctx)};
}

ReadError invalid_value(In in, const ReadCtx& ctx, std::string_view expected) {
  return ReadError{"invalid value: " + unexpected(in.v) + ", expected " + std::string(expected),
                   scalar_stop(in, ctx)};
}

// Carries no offset, so the caller or one of the place functions can still set it.
ReadError custom(std::string message) { return ReadError{std::move(message), std::nullopt}; }

std::size_t skip_ws(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i;
}

// Null in gives null out, and so does an index past the end, so readers can descend without first
// asking whether the value has a source.
const SourceNode* kid(const SourceNode* src, std::size_t i) {
  if (!src || i >= src->kids.size()) return nullptr;
  return &src->kids[i];
}

// An offset that is already set wins, so the position found by the innermost reader survives when
// outer containers try to place the same error.
static bool unplaced(const ReadError& e, const ReadCtx& ctx, const SourceNode* container) {
  return !e.offset && ctx.source == Source::Text && container;
}

// In [1, 2] an error for element 0 starts from its end, 2, finds the comma and lands on 4, the
// next element. For element 1 it finds the bracket at 5 and lands on 6.
void place_after_element(ReadError& e, const ReadCtx& ctx, const SourceNode* container, std::size_t k) {
  if (!unplaced(e, ctx, container) || k >= container->kids.size()) return;
  // The reader closes the list before it reports: past "]", or past a comma
  // and the blanks before the next element.
  std::size_t i = skip_ws(ctx.text, container->kids[k].end);
  if (i < ctx.text.size() && ctx.text[i] == ']') e.offset = i + 1;
  else if (i < ctx.text.size() && ctx.text[i] == ',') e.offset = skip_ws(ctx.text, i + 1);
  else e.offset = i;
}

// Unlike in a list, a comma is not stepped over. In {"a":1} the value ends at 6, where the brace
// is, so the offset is 7; with a comma at 6 it stays 6.
void place_after_member(ReadError& e, const ReadCtx& ctx, const SourceNode* container, std::size_t k) {
  if (!unplaced(e, ctx, container) || k >= container->kids.size()) return;
  std::size_t i = skip_ws(ctx.text, container->kids[k].end);
  e.offset = (i < ctx.text.size() && ctx.text[i] == '}') ? i + 1 : i;
}

void place_at_end(ReadError& e, const ReadCtx& ctx, const SourceNode* container) {
  if (unplaced(e, ctx, container)) e.offset = container->end;
}

std::size_t after_key(const ReadCtx& ctx, const SourceNode& member) { return skip_ws(ctx.text, member.key_end); }

// The references point into object, which must outlive them. Each keeps its index in the original
// object, so the matching source node can still be found through kid() after sorting.
std::vector<MemberRef> members(const Value& object, const ReadCtx& ctx) {
  std::vector<MemberRef> out;
  const auto& o = object.obj();
  out.reserve(o.size());
  for (std::size_t i = 0; i < o.size(); ++i) out.push_back(MemberRef{&o[i].first, &o[i].second, i});
  if (ctx.members == Members::ByKey) {
    // The sort must be stable: equal keys then stay in written order, and the last of each run is
    // the last one given. Members b=1, a=2, b=3 become a=2, b=3.
    std::stable_sort(out.begin(), out.end(), [](const MemberRef& a, const MemberRef& b) { return *a.key < *b.key; });
    std::vector<MemberRef> last;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (i + 1 == out.size() || *out[i + 1].key != *out[i].key) last.push_back(out[i]);
    out = std::move(last);
  }
  return out;
}

// Leading underscores vanish and do not raise the next letter, so _foo_bar becomes fooBar. The
// mark is used up by whatever character follows, so a_1b becomes a1b.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool up = false;
  for (char c : snake) {
    if (c == '_') {
      up = !out.empty();
      continue;
    }
    out += (up && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

std::string length_text(std::string_view expecting, std::size_t fields) {
  return std::string(expecting) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

namespace {

ReadError unknown_variant(const std::string& name, const std::vector<std::string>& names) {
  if (names.empty()) return custom("unknown variant `" + name + "`, there are no variants");
  return custom("unknown variant `" + name + "`, expected " + one_of(names));
}

// The match is exact and case-sensitive. The position in names is itself the result that readers
// return as the variant, so the order of the list matters.
std::optional<std::size_t> find_name(const std::vector<std::string>& names, const std::string& s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}

// Finds the variant as a position in rules.tags, from its name or, where the rules allow, from its
// number.
ReadResult<std::size_t> read_tag(In in, const ReadCtx& ctx, const TagRules& rules) {
  if (in.v.is_string()) {
    if (auto i = find_name(rules.tags, in.v.str())) return *i;
    ReadError e = unknown_variant(in.v.str(), rules.tags);
    if (ctx.source == Source::Text && in.src) e.offset = in.src->end;
    return std::unexpected(std::move(e));
  }
  // A non-negative number may be held as signed or unsigned, so both are tried. A negative one
  // falls through to the type error. With three tags, 2 is accepted and 3 is an invalid value.
  if (rules.accept_index && (in.v.is_uint() || (in.v.is_int() && std::get<std::int64_t>(in.v.v) >= 0))) {
    std::uint64_t n = in.v.is_uint() ? std::get<std::uint64_t>(in.v.v)
                                     : static_cast<std::uint64_t>(std::get<std::int64_t>(in.v.v));
    if (n < rules.tags.size()) return static_cast<std::size_t>(n);
    return std::unexpected(
        invalid_value(in, ctx, "variant index 0 <= i < " + std::to_string(rules.tags.size())));
  }
  return std::unexpected(invalid_type(in, ctx, "variant identifier"));
}

}  // namespace

// Separates the tag from the rest of a tagged value. In an object the tag may stand anywhere; in
// an array it must come first. The rest keeps its shape but is a new value, so positions in it no
// longer line up with in.src: array element 1 becomes element 0.
ReadResult<TagFound> split_tagged(In in, const ReadCtx& ctx, const TagRules& rules) {
  auto missing_tag = [&] {
    ReadError e = custom("missing field `" + rules.tag_key + "`");
    place_at_end(e, ctx, in.src);
    return std::unexpected(std::move(e));
  };
  if (in.v.is_object()) {
    std::optional<std::size_t> variant;
    Object rest;
    auto failed = for_each_member(in.v, ctx, [&](const MemberRef& m) -> std::optional<ReadError> {
      const SourceNode* node = kid(in.src, m.index);
      if (*m.key != rules.tag_key) {
        rest.emplace_back(*m.key, *m.value);
        return std::nullopt;
      }
      // A second tag is refused even when it names the same variant. The error is placed after the
      // repeated key, before its value is looked at.
      if (variant) {
        ReadError e = custom("duplicate field `" + rules.tag_key + "`");
        if (ctx.source == Source::Text && node) e.offset = after_key(ctx, *node);
        return e;
      }
      auto t = read_tag(In{*m.value, node}, ctx, rules);
      if (!t) {
        // When the value is judged as a whole, the position inside the tag is dropped, which
        // leaves the error free to be placed by an outer container.
        if (rules.judged_whole) t.error().offset.reset();
        return std::move(t.error());
      }
      variant = *t;
      return std::nullopt;
    });
    if (failed) return std::unexpected(std::move(*failed));
    if (!variant) return missing_tag();
    return TagFound{*variant, Value(std::move(rest))};
  }
  if (in.v.is_array()) {
    const auto& a = in.v.arr();
    if (a.empty()) return missing_tag();
    auto t = read_tag(In{a[0], kid(in.src, 0)}, ctx, rules);
    if (!t) {
      if (rules.judged_whole) t.error().offset.reset();
      return std::unexpected(std::move(t.error()));
    }
    // The empty case has returned above, so begin() + 1 is valid; an array holding just the tag
    // gives an empty rest.
    return TagFound{*t, Value(Array(a.begin() + 1, a.end()))};
  }
  return std::unexpected(invalid_type(in, ctx, "internally tagged enum " + rules.enum_name));
}

// Reads rest as an array, and counts what is left after the tag: ["a",1,2] reports length 2.
ReadError unit_variant_rest(const Value& rest) {
  return custom("invalid length " + std::to_string(rest.arr().size()) + ", expected 0 elements in sequence");
}

}  // namespace detail

Kind<std::string> text() {
  Kind<std::string> k;
  k.expecting = "a string";
  k.read = [](In in, const ReadCtx& ctx) -> ReadResult<std::string> {
    if (in.v.is_string()) return in.v.str();
    return std::unexpected(detail::invalid_type(in, ctx, "a string"));
  };
  return k;
}

Kind<bool> boolean() {
  Kind<bool> k;
  k.expecting = "a boolean";
  k.read = [](In in, const ReadCtx& ctx) -> ReadResult<bool> {
    if (in.v.is_bool()) return std::get<bool>(in.v.v);
    return std::unexpected(detail::invalid_type(in, ctx, "a boolean"));
  };
  return k;
}

namespace {

// A double narrowed to float, rounding to nearest; a value beyond the float
// range becomes an infinity. A plain conversion of such a value is undefined.
float narrow_to_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // NaN and the infinities skip this branch, since they convert to float as they are.
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    // Halfway between the largest float and 2^128 ties to the even side, 2^128.
    const double halfway = kMax + std::ldexp(1.0, 103);
    // Below halfway the nearest float is still the largest one. 3.5e38 lies beyond it and becomes
    // infinity; the sign is put back afterwards.
    const float big = std::fabs(d) < halfway ? std::numeric_limits<float>::max()
                                             : std::numeric_limits<float>::infinity();
    return std::signbit(d) ? -big : big;
  }
  return static_cast<float>(d);
}

template <class F>
F from_double(double d) {
  if constexpr (std::is_same_v<F, float>) return narrow_to_float(d);
  else return d;
}

// Takes signed, unsigned and floating numbers alike, so 1 and 1.0 both read. Going through double
// could round a float twice: 2^60 + 2^36 + 1 would lose its 1 and then tie down to 2^60, while the
// direct conversion gives 2^60 + 2^37.
template <class F>
ReadResult<F> read_float(In in, const ReadCtx& ctx, const char* expecting) {
  // Integers convert directly, so a large one rounds once.
  if (const auto* i = std::get_if<std::int64_t>(&in.v.v)) return static_cast<F>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&in.v.v)) return static_cast<F>(*u);
  if (const auto* d = std::get_if<double>(&in.v.v)) return from_double<F>(*d);
  return std::unexpected(detail::invalid_type(in, ctx, expecting));
}

}  // namespace

Kind<double> f64() {
  Kind<double> k;
  k.expecting = "f64";
  k.read = [](In in, const ReadCtx& ctx) { return read_float<double>(in, ctx, "f64"); };
  return k;
}

Kind<float> f32() {
  Kind<float> k;
  k.expecting = "f32";
  k.read = [](In in, const ReadCtx& ctx) { return read_float<float>(in, ctx, "f32"); };
  return k;
}

Kind<Value> any_json() {
  Kind<Value> k;
  k.expecting = "any valid JSON value";
  k.read = [](In in, const ReadCtx&) -> ReadResult<Value> { return in.v; };
  return k;
}

// Accepts a variant as a string, or as an object whose single member has the variant's name and
// the value null. Text with a source is judged in written order and stops at the first fault;
// other input is judged through members(), which follows the context's member rule.
ReadResult<std::size_t> read_unit_variant(In in, const ReadCtx& ctx, const std::vector<std::string>& names) {
  const bool positioned = ctx.source == Source::Text && in.src;
  auto name_of = [&](const std::string& s, std::optional<std::size_t> stop) -> ReadResult<std::size_t> {
    if (auto i = detail::find_name(names, s)) return *i;
    ReadError e = detail::unknown_variant(s, names);
    if (positioned) e.offset = stop;
    return std::unexpected(std::move(e));
  };
  // in.src may be null when not positioned, so its end is read only behind that test.
  if (in.v.is_string()) return name_of(in.v.str(), positioned ? std::optional(in.src->end) : std::nullopt);
  if (in.v.is_object()) {
    const auto& o = in.v.obj();
    if (positioned) {
      // Read as text: the object must open with the name, hold null and close.
      if (o.empty()) return std::unexpected(ReadError{"expected value", in.src->end});
      const SourceNode& first = in.src->kids[0];
      // The name is judged before the value and the member count, so an unknown first name is
      // reported even if more members follow.
      auto idx = name_of(o[0].first, first.key_end);
      if (!idx) return idx;
      if (!o[0].second.is_null())
        return std::unexpected(detail::invalid_type(In{o[0].second, &first}, ctx, "unit"));
      // For {"a":null,"b":null} the first value ends at 9, so the error sits on the comma.
      if (o.size() > 1) return std::unexpected(ReadError{"expected value", detail::skip_ws(ctx.text, first.end)});
      return idx;
    }
    auto view = detail::members(in.v, ctx);
    // Under Members::ByKey an object holding the same name twice has shrunk to one member by now
    // and passes, whereas the positioned branch above counts both and refuses it.
    if (view.size() != 1)
      return std::unexpected(detail::custom("invalid value: map, expected map with a single key"));
    auto idx = name_of(*view[0].key, std::nullopt);
    if (!idx) return idx;
    if (!view[0].value->is_null())
      return std::unexpected(detail::invalid_type(In{*view[0].value, nullptr}, ctx, "unit"));
    return idx;
  }
  // Other values are turned down at their first character, so 42 at offset 0 gives offset 1.
  if (positioned) return std::unexpected(ReadError{"expected value", in.src->start + 1});
  return std::unexpected(detail::invalid_type(in, ctx, "string or map"));
}

// The offset counts from the start of text, so this must be the same text the value was read from.
// An error without an offset keeps its bare message.
std::string with_position(std::string_view text, const ReadError& e) {
  if (!e.offset) return e.message;
  auto lc = line_column(text, *e.offset);
  return e.message + " at line " + std::to_string(lc.line) + " column " + std::to_string(lc.column);
}

}  // namespace halm::wire
