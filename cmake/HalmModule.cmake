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

# halm_test(<name> [LIBS ...] [TIMEOUT <s>] [PROPERTIES ...])
# Builds tests/<name>/*.cpp into test_<name>; every TEST becomes its own CTest case,
# with a time limit (300 s unless given) and the given CTest properties.
function(halm_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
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
