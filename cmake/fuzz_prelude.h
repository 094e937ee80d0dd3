// Included ahead of every source of the fuzz build. libstdc++ 12 offers
// std::expected only where the compiler announces C++20 concepts in full;
// clang 16 to 18 implement what it needs but announce 201907. Sources built
// as C++17 (wabt's interpreter) keep the compiler's own value.
#if defined(__clang__) && __cplusplus > 201703L && __cpp_concepts < 202002L
#undef __cpp_concepts
#define __cpp_concepts 202002L
#endif
// Boost 1.74's asio/awaitable.hpp calls std::exchange without including
// <utility>, which g++'s headers happen to bring in and clang's path does not.
#ifdef __cplusplus
#include <utility>
#endif
