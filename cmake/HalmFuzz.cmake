# The fuzz build (HALM_FUZZ=ON): every library compiled with ASan, UBSan and
# libFuzzer's coverage, built only as far as a target needs it.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "HALM_FUZZ needs clang 16 or later (CXX=clang++-16); found ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()

# A sanitizer finding stops the run (libFuzzer then keeps the input).
set(_halm_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${_halm_sanitize} -fsanitize=fuzzer-no-link)
add_link_options(${_halm_sanitize})
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-include;${CMAKE_SOURCE_DIR}/cmake/fuzz_prelude.h>"
                    -Wno-builtin-macro-redefined)
# Boost 1.74 looks for clang's coroutines under <experimental/coroutine>,
# which libstdc++ lacks; the <coroutine> it uses under g++ serves clang too.
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
# g++ is the compiler that holds the code to its warnings; clang's other set
# is shown but does not stop this build.
set(HALM_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-error)
# Libraries join the build only when a target links them.
set(HALM_MODULE_EXCLUDE EXCLUDE_FROM_ALL)
