# One static library per subsystem folder, one GoogleTest executable per test folder.

set(HALM_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(HALM_FLAGS -ffp-contract=off)

# Files ship beside the executables (vec0.so, node modules, ...).
set(HALM_RUNTIME_DIR ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${HALM_RUNTIME_DIR})

# halm_module(<name> [LIBS ...] [PUBLIC_LIBS ...])
# Builds src/<name>/*.cpp into the static library halm_<name>.
function(halm_module name)
  cmake_parse_arguments(M "" "" "LIBS;PUBLIC_LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _srcs)
    # A folder whose sources are still to come builds as an empty library.
    set(_srcs ${CMAKE_BINARY_DIR}/halm_empty.cpp)
    file(WRITE ${_srcs} "")
  endif()
  add_library(halm_${name} STATIC ${_srcs})
  target_include_directories(halm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(halm_${name} PRIVATE ${HALM_WARNINGS} ${HALM_FLAGS})
  target_compile_options(halm_${name} PUBLIC ${HALM_FLAGS})
  target_link_libraries(halm_${name} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_LIBS})
endfunction()

# halm_test(<name> [LIBS ...])
# Builds tests/<name>/*.cpp into test_<name>; every TEST becomes its own CTest case.
function(halm_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${name} ${_srcs})
  target_compile_options(test_${name} PRIVATE ${HALM_WARNINGS} ${HALM_FLAGS})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(test_${name} PRIVATE
    HALM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" HALM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    HALM_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# Whole-archive link, so that command tables registered from static initialisers survive.
# The archive goes in whole ahead of the objects; the normal link item after them
# keeps its usage requirements and transitive libraries.
function(halm_link_commands target)
  foreach(lib ${ARGN})
    target_link_libraries(${target} PRIVATE ${lib})
    # One SHELL: group per library: CMake folds repeated plain options into one.
    target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive $<TARGET_FILE:${lib}> -Wl,--no-whole-archive")
    add_dependencies(${target} ${lib})
  endforeach()
endfunction()
