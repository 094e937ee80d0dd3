// Where each value of a parsed JSON text stood, for readers that report
// " at line L column C" the way a streaming reader of that text would.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "common/wire.h"

namespace halm::wire {

// Mirrors the shape of a Value: one node per value, kids in the same order as
// array elements or object members.
struct SourceNode {
  std::size_t start = 0;    // byte offset of the value's first byte
  std::size_t end = 0;      // byte offset just past the value
  std::size_t key_end = 0;  // for an object member: just past its key's closing quote
  std::vector<SourceNode> kids;
};

struct SourceDoc {
  Value value;
  SourceNode root;
};

// Like parse(), also recording where every value stood.
std::expected<SourceDoc, ParseError> parse_with_source(std::string_view text);

// The same, but a syntax error also hands back what was read before it: the
// containers open at the error are closed there (their `end` is the error's
// offset) and a scalar cut short is left out. A record reader run over that
// tree meets the faults a streaming reader would have met before the syntax
// error. `tree` is false when nothing usable was read (a scalar at the top).
struct PartialSourceDoc {
  SourceDoc doc;
  std::optional<ParseError> error;
  bool tree = false;
};
PartialSourceDoc parse_with_source_partial(std::string_view text);

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};
// Line counted from 1; column = bytes before `offset` on its line (so the
// position just after a character is that character's 1-based column).
LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace halm::wire
