// Reply helpers shared by the journal's command bodies: an operation's result
// becomes the reply, its error text the error answer, unchanged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <utility>

#include "app/command.h"

namespace halm::journal::replies {

template <class T, class W>
cmd::Outcome answer(std::expected<T, std::string> r, W&& write) {
  if (!r) return std::unexpected(std::move(r.error()));
  return write(*r);
}

inline cmd::Outcome answer_null(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return cmd::reply_null();
}

// SQLite's LIMIT is signed; a count beyond its range means "all rows".
inline std::int64_t as_limit(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace halm::journal::replies
