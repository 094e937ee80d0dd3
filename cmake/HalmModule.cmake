# One static library per subsystem folder, one GoogleTest executable per test folder.

set(HALM_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(HALM_FLAGS -ffp-contract=off)

# Files ship beside the executables (vec0.so, node modules, ...).
set(HALM_RUNTIME_DIR ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${HALM_RUNTIME_DIR})

# Some units need well over a gibibyte each to compile (the end-to-end tests,
# with their WebDriver and JSON templates); many of them at once beside the
# rest of a -j$(nproc) build exhaust a machine's memory. They compile in the
# Ninja pool "halm_heavy", one job per HALM_HEAVY_JOB_MIB of the memory
# available when the build is configured (/proc/meminfo's MemAvailable, else
# MemTotal), at least one; -DHALM_HEAVY_JOBS=<n> fixes the count instead.
set(HALM_HEAVY_JOB_MIB 1536)
set(HALM_HEAVY_JOBS "" CACHE STRING "Jobs of the pool of units that need much memory to compile (empty: from the memory available)")
function(halm_heavy_pool_size out)
  if(HALM_HEAVY_JOBS)
    set(${out} ${HALM_HEAVY_JOBS} PARENT_SCOPE)
    return()
  endif()
  set(_kib 0)
  if(EXISTS /proc/meminfo)
    file(READ /proc/meminfo _meminfo)
    if(_meminfo MATCHES "MemAvailable:[ \t]*([0-9]+) kB")
      set(_kib ${CMAKE_MATCH_1})
    elseif(_meminfo MATCHES "MemTotal:[ \t]*([0-9]+) kB")
      set(_kib ${CMAKE_MATCH_1})
    endif()
  endif()
  math(EXPR _jobs "${_kib} / (${HALM_HEAVY_JOB_MIB} * 1024)")
  if(_jobs LESS 1)
    set(_jobs 1)
  endif()
  set(${out} ${_jobs} PARENT_SCOPE)
endfunction()
halm_heavy_pool_size(HALM_HEAVY_POOL_JOBS)
set_property(GLOBAL PROPERTY JOB_POOLS halm_heavy=${HALM_HEAVY_POOL_JOBS})
message(STATUS "Units that need much memory to compile: ${HALM_HEAVY_POOL_JOBS} at once")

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

# halm_test(<name> [HEAVY] [LIBS ...] [TIMEOUT <s>] [PROPERTIES ...])
# Builds tests/<name>/*.cpp into test_<name>; every TEST becomes its own CTest case,
# with a time limit (300 s unless given) and the given CTest properties. HEAVY
# compiles its units in the "halm_heavy" pool.
function(halm_test name)
  cmake_parse_arguments(T "HEAVY" "TIMEOUT" "LIBS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${name} ${_srcs})
  if(T_HEAVY)
    set_property(TARGET test_${name} PROPERTY JOB_POOL_COMPILE halm_heavy)
  endif()
  target_compile_options(test_${name} PRIVATE ${HALM_WARNINGS} ${HALM_FLAGS})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(test_${name} PRIVATE
    HALM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" HALM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    HALM_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# Whole-archive link, so that command tables registered from static initialisers survive.
# The archive goes in whole ahead of the objects; the normal link item after them
# keeps its usage requirements and transitive libraries.
function(halm_link_commands target)
  get_target_property(_whole ${target} HALM_WHOLE_LIBS)
  if(NOT _whole)
    set(_whole)
  endif()
  foreach(lib ${ARGN})
    # An archive linked whole twice would define its symbols twice.
    if(lib IN_LIST _whole)
      continue()
    endif()
    list(APPEND _whole ${lib})
    target_link_libraries(${target} PRIVATE ${lib})
    # One SHELL: group per library: CMake folds repeated plain options into one.
    target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive $<TARGET_FILE:${lib}> -Wl,--no-whole-archive")
    add_dependencies(${target} ${lib})
  endforeach()
  set_target_properties(${target} PROPERTIES HALM_WHOLE_LIBS "${_whole}")
endfunction()

# The libraries that register a store's migration ladder (HALM_LADDER) beside
# the code that queries it. A program that opens the stores links them whole,
# or their stores get only the meta table.
set(HALM_LADDER_MODULES audit search email photos)
function(halm_link_ladders target)
  foreach(m ${HALM_LADDER_MODULES})
    if(TARGET halm_${m})
      halm_link_commands(${target} halm_${m})
    endif()
  endforeach()
endfunction()

# halm_embed_text(<target> INPUT <file> HEADER <name.h> SYMBOL <name> NAMESPACE <ns>)
# Compiles a text file into <target> as `inline constexpr std::string_view <ns>::<name>`,
# declared in the generated header "<module>/<name.h>" (module = the target's folder),
# so a build never reads the text from disk at run time.
function(halm_embed_text target)
  cmake_parse_arguments(E "" "INPUT;HEADER;SYMBOL;NAMESPACE" "" ${ARGN})
  get_filename_component(_module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(_out ${_gen}/${_module}/${E_HEADER})
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DOUTPUT=${_out} -DSYMBOL=${E_SYMBOL} -DNAMESPACE=${E_NAMESPACE}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${E_INPUT} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${E_INPUT}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "${target}_${E_HEADER}" _stamp)
  add_custom_target(${_stamp} DEPENDS ${_out})
  add_dependencies(${target} ${_stamp})
  target_include_directories(${target} PRIVATE ${_gen})
endfunction()

# halm_existing_modules(<out> [EXCEPT <name>...])
# The libraries (halm_<name>) of HALM_MODULE_ORDER that exist in this tree.
function(halm_existing_modules out)
  cmake_parse_arguments(L "" "" "EXCEPT" ${ARGN})
  set(_libs)
  foreach(m ${HALM_MODULE_ORDER})
    if(TARGET halm_${m} AND NOT m IN_LIST L_EXCEPT)
      list(APPEND _libs halm_${m})
    endif()
  endforeach()
  set(${out} ${_libs} PARENT_SCOPE)
endfunction()
