// Early return for std::expected, so error values flow up without ceremony.
#pragma once

#include <expected>
#include <utility>

// HALM_TRY(expr): evaluates an expected; on error returns std::unexpected(error)
// from the enclosing function, else yields the value (by move).
#define HALM_TRY(...)                                                   \
  ({                                                                    \
    auto&& halm_try_r_ = (__VA_ARGS__);                                 \
    if (!halm_try_r_) return std::unexpected(std::move(halm_try_r_).error()); \
    std::move(halm_try_r_).value();                                     \
  })

// HALM_TRY_VOID(expr): the same for expected<void, E>.
#define HALM_TRY_VOID(...)                                              \
  do {                                                                  \
    auto&& halm_try_r_ = (__VA_ARGS__);                                 \
    if (!halm_try_r_) return std::unexpected(std::move(halm_try_r_).error()); \
  } while (0)
