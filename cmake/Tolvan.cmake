# Shared build rules: warnings, sanitizers, libraries, tests, fuzz targets.

add_library(tolvan_options INTERFACE)
target_include_directories(tolvan_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(tolvan_options INTERFACE
    -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
target_link_libraries(tolvan_options INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Interfaces keep the overloaded method names they were given (a count as a result and as an
  # out parameter), which clang's -Wall reports as hiding.
  # Windows records begin with unions and nested records that C++ lets an initialiser fill
  # without their inner braces, as gcc accepts silently; clang's -Wall asks for every brace.
  target_compile_options(tolvan_options INTERFACE -Wno-overloaded-virtual -Wno-missing-braces)
endif()
if(TOLVAN_SANITIZE)
  target_compile_options(tolvan_options INTERFACE
      -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tolvan_options INTERFACE -fsanitize=address,undefined)
endif()
if(TOLVAN_TSAN)
  if(TOLVAN_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: choose one")
  endif()
  target_compile_options(tolvan_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tolvan_options INTERFACE -fsanitize=thread)
endif()
if(TOLVAN_LIBFUZZER)
  # Coverage for libFuzzer's guidance in every library the fuzz targets link.
  target_compile_options(tolvan_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# tolvan_library(<target> FOLDER <dir> [LIBS ...])
# One static library per folder, from every .cpp directly in that folder (tests/ excluded).
function(tolvan_library target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    # A header-only start: an interface library still carries the include path and options.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE tolvan_options ${ARG_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC tolvan_options ${ARG_LIBS})
endfunction()

# The long tests: an hour of clock drift, ten minutes of ASIO buffers, and the sweeps that fail a
# start at each allocation and request in turn or start the headsets with each byte of their
# descriptors changed. They run long stretches of the machine's virtual time (an hour, ten
# minutes, thousands of starts), whose threads hand the work to each other at every step, so
# their time is the host's: on a slow or busy host the sanitizer build takes them past the
# presets' ten minutes with nothing wrong. They are given half an hour, which still ends a hang.
# (The ThreadSanitizer preset leaves the same tests out.)
set(TOLVAN_LONG_TESTS
    "RenderLinkDrift\\.|Hour20Test\\.|AsioEnduranceTest\\.|StartThatFailsHalfwayLeavesNothing|EveryRefusalOfAMutatedHeadsetSaysWhy")
set(TOLVAN_LONG_TEST_SECONDS 1800)

# tolvan_tests(<target> PREFIX <ctest prefix> [LIBS ...] [SOURCES ...])
# A GoogleTest program from tests/*.cpp of the current folder; each test is registered in CTest
# as "<prefix>.<Suite>.<Name>" so that `ctest -R '^platform/kernel'` runs one folder.
function(tolvan_tests target)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE tolvan_options ${ARG_LIBS} platform_testing GTest::gmock
      GTest::gtest_main)
  gtest_discover_tests(${target}
      TEST_PREFIX "${ARG_PREFIX}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${target}_TESTS)
  # The environment is set by a script that runs after discovery: discovery passes properties on
  # as a flat list, so a second "NAME=value" given to it would be taken for a property name.
  # glib's slice allocator keeps objects (a PangoLayout among them) in slabs of its own, where
  # the leak checker cannot see one that we lose; G_SLICE makes it use malloc.
  set(environment "TOLVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TOLVAN_BINARY_DIR=${PROJECT_BINARY_DIR}"
      "G_SLICE=always-malloc")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
  file(WRITE "${script}" "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${environment}]==])\n"
       "  foreach(test IN LISTS ${target}_TESTS)\n"
       "    if(test MATCHES [==[${TOLVAN_LONG_TESTS}]==])\n"
       "      set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT ${TOLVAN_LONG_TEST_SECONDS})\n"
       "    endif()\n"
       "  endforeach()\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# tolvan_fuzz(<name> PREFIX <ctest prefix> SOURCES ... [LIBS ...] [SEEDS <dir>] [RUNS <n>])
# A fuzz target written against the libFuzzer entry point (LLVMFuzzerTestOneInput), kept in its
# folder's fuzz/ with its seeds. Normally it is linked with our own deterministic mutation driver
# (tools/fuzz) and runs in CTest for a bounded number of inputs, so every test run exercises it
# with any compiler. In the clang build of the "fuzz" preset it links with libFuzzer instead, for
# the longer, coverage-guided sessions of `make fuzz` (scripts/fuzz). RUNS bounds the CTest run's
# inputs (default 20000) for a target whose inputs each take a whole session of a machine.
function(tolvan_fuzz name)
  cmake_parse_arguments(ARG "" "PREFIX;SEEDS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  foreach(source IN LISTS ARG_SOURCES)
    string(FIND "${source}" "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "tolvan_fuzz(${name}): ${source} is not in the folder's fuzz/")
    endif()
  endforeach()
  if(TOLVAN_LIBFUZZER)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz_driver.cpp)
    add_test(NAME "${ARG_PREFIX}.fuzz.${name}" COMMAND ${name} --runs=${ARG_RUNS} --seconds=60
        ${ARG_SEEDS})
  endif()
  target_link_libraries(${name} PRIVATE tolvan_options ${ARG_LIBS} platform_testing)
  # Recorded for `make fuzz`: one line per target, "<name> <program> [<seed folder>]".
  set_property(GLOBAL APPEND PROPERTY TOLVAN_FUZZ_TARGETS ${name})
  set_property(GLOBAL APPEND_STRING PROPERTY TOLVAN_FUZZ_LIST
      "${name} $<TARGET_FILE:${name}> ${ARG_SEEDS}\n")
endfunction()

# At the end of the configuration: a target that builds every fuzz target, and their list.
function(tolvan_fuzz_list)
  get_property(targets GLOBAL PROPERTY TOLVAN_FUZZ_TARGETS)
  get_property(list GLOBAL PROPERTY TOLVAN_FUZZ_LIST)
  add_custom_target(fuzz_targets)
  if(targets)
    add_dependencies(fuzz_targets ${targets})
  endif()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${list}")
endfunction()
cmake_language(DEFER CALL tolvan_fuzz_list)

include(GoogleTest)

# tolvan_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program in bench/, run by `make bench`.
function(tolvan_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tolvan_options ${ARG_LIBS} benchmark::benchmark_main)
endfunction()

# Links a test program with libebur128, the loudness meter its tests measure against, when it is
# installed (scripts/bootstrap installs it); without it those tests skip with a message.
function(tolvan_loudness_peer target)
  if(NOT TARGET ${target})
    return()
  endif()
  find_path(EBUR128_INCLUDE_DIR ebur128.h)
  find_library(EBUR128_LIBRARY ebur128)
  if(EBUR128_INCLUDE_DIR AND EBUR128_LIBRARY)
    target_compile_definitions(${target} PRIVATE TOLVAN_HAVE_EBUR128=1)
    target_include_directories(${target} PRIVATE ${EBUR128_INCLUDE_DIR})
    target_link_libraries(${target} PRIVATE ${EBUR128_LIBRARY})
  endif()
endfunction()
