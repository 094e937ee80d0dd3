// Strict JSON reading and exact JSON writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/value.h"

namespace halm::wire {

struct ParseError {
  std::string message;  // serde_json style, e.g. "EOF while parsing a value at line 1 column 0"
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t offset = 0;  // byte offset the message points at
};

// Parses one JSON document (surrounding white space allowed, nothing else after it).
// Objects keep their members in order with duplicates; integers that fit i64 are
// Int, larger non-negative ones UInt, others Float. Nesting is capped (128).
std::expected<Value, ParseError> parse(std::string_view text);

// Describes a value the way a typed reader names what it found:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"...\"" (escaped), "sequence", "map".
std::string unexpected(const Value& v);

// One JSON string literal: quotation marks; \" and \\; \b \t \n \f \r; other
// control characters as \u00xx (lower-case hex); everything else copied as UTF-8.
std::string json_string(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

// Number forms. f64: shortest round trip; integral values keep ".0" ("75.0");
// exponent form from 1e16 upward and below 1e-5 ("1e16", "1e-7"); non-finite as null.
std::string format_f64(double d);
// f32 written as f32: the shortest text that reads back to the same float.
std::string format_f32(float f);
// A float as a typed reader quotes it inside "floating point `...`": the
// writer's shortest form, always with a decimal point or an exponent
// ("800.0", "1.5", "1e16", "1e-7").
std::string display_float(double d);

// Compact JSON of a value, members in stored order.
std::string write_compact(const Value& v);
// Two-space indented layout, "key": value, closing brackets on their own lines.
std::string write_pretty(const Value& v);

}  // namespace halm::wire
