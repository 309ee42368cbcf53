# Shared build rules: warnings, sanitizers, libraries, tests, fuzz targets.

add_library(tolvan_options INTERFACE)
target_include_directories(tolvan_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(tolvan_options INTERFACE
    -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
target_link_libraries(tolvan_options INTERFACE Threads::Threads)
if(TOLVAN_SANITIZE)
  target_compile_options(tolvan_options INTERFACE
      -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tolvan_options INTERFACE -fsanitize=address,undefined)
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
      PROPERTIES ENVIRONMENT "TOLVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOLVAN_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tolvan_fuzz(<name> PREFIX <ctest prefix> SOURCES ... [LIBS ...] [SEEDS <dir>])
# A fuzz target written against the libFuzzer entry point (LLVMFuzzerTestOneInput). It is linked
# with our own deterministic mutation driver and runs in CTest for a bounded number of inputs,
# so CI exercises it with any compiler. With clang, the same source also links with libFuzzer.
function(tolvan_fuzz name)
  cmake_parse_arguments(ARG "" "PREFIX;SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz_driver.cpp)
  target_link_libraries(${name} PRIVATE tolvan_options ${ARG_LIBS} platform_testing)
  set(seeds "")
  if(ARG_SEEDS)
    set(seeds ${ARG_SEEDS})
  endif()
  add_test(NAME "${ARG_PREFIX}.fuzz.${name}" COMMAND ${name} --runs=20000 --seconds=60 ${seeds})
endfunction()

include(GoogleTest)

# tolvan_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program in bench/, run by `make bench`.
function(tolvan_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tolvan_options ${ARG_LIBS} benchmark::benchmark_main)
endfunction()
