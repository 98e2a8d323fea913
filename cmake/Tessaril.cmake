# Build helpers shared by every platform layer, crate, test suite and benchmark.

add_library(tessaril_build_options INTERFACE)
target_compile_options(tessaril_build_options INTERFACE -Wall -Wextra)
if(TESSARIL_WERROR)
  target_compile_options(tessaril_build_options INTERFACE -Werror)
endif()
if(TESSARIL_SANITIZE)
  target_compile_options(tessaril_build_options INTERFACE
    -fsanitize=${TESSARIL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tessaril_build_options INTERFACE -fsanitize=${TESSARIL_SANITIZE})
endif()
# Fuzzing instruments every library for coverage and runs it under ASan and
# UBSan; only the fuzz targets link libFuzzer's driver (tessaril_fuzz). Each
# configure lists the targets it defines in fuzz-targets.txt (name, a tab, the
# seed corpus directory) for scripts/fuzz.
if(TESSARIL_FUZZ)
  target_compile_options(tessaril_build_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tessaril_build_options INTERFACE -fsanitize=address,undefined)
  set(TESSARIL_FUZZ_MANIFEST "${CMAKE_BINARY_DIR}/fuzz-targets.txt")
  file(WRITE "${TESSARIL_FUZZ_MANIFEST}" "")
endif()

# The engine's test units take about 2 GB each to compile, 3.5 GB under the
# sanitizers (the whole header-only engine is instantiated in every one).
# Ninja compiles at most TESSARIL_HEAVY_JOBS of them at once, by default as
# many as the memory holds, while lighter units fill the other jobs.
if(NOT DEFINED CACHE{TESSARIL_HEAVY_JOBS})
  cmake_host_system_information(RESULT tessaril_total_mb QUERY TOTAL_PHYSICAL_MEMORY)
  if(TESSARIL_SANITIZE OR TESSARIL_FUZZ)
    math(EXPR tessaril_heavy_default "${tessaril_total_mb} / 5500")
  else()
    math(EXPR tessaril_heavy_default "${tessaril_total_mb} / 3500")
  endif()
  if(tessaril_heavy_default LESS 1)
    set(tessaril_heavy_default 1)
  endif()
  set(TESSARIL_HEAVY_JOBS ${tessaril_heavy_default} CACHE STRING
      "Most units of the engine's tests compiled at once (Ninja; 0: no limit)")
endif()
if(TESSARIL_HEAVY_JOBS GREATER 0)
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS tessaril_heavy=${TESSARIL_HEAVY_JOBS})
endif()
function(tessaril_heavy)
  if(TESSARIL_HEAVY_JOBS GREATER 0)
    foreach(t IN LISTS ARGN)
      if(TARGET ${t})
        set_property(TARGET ${t} PROPERTY JOB_POOL_COMPILE tessaril_heavy)
      endif()
    endforeach()
  endif()
endfunction()

# tessaril_library(<target> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A header-only layer passes no SOURCES and gets an INTERFACE target.
function(tessaril_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC tessaril_build_options ${ARG_PUBLIC_DEPS}
                                    PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE tessaril_build_options ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

# tessaril_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# Each GoogleTest case becomes its own ctest entry. LABELS defaults to "unit";
# suites that run outside fixtures use "conformance" or "interop", and the
# sanitizer runs select by label.
function(tessaril_test target)
  if(NOT TESSARIL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  # The test support (platform/base/testing) is linked into every test.
  target_link_libraries(${target} PRIVATE tessaril_build_options ${ARG_DEPS} $<TARGET_NAME_IF_EXISTS:tessaril_testing>
                                          GTest::gtest GTest::gtest_main GTest::gmock)
  # TESSARIL_CONFORMANCE_SHOWN is the same folder relative to the project,
  # for the paths a suite prints.
  target_compile_definitions(${target} PRIVATE
    TESSARIL_CONFORMANCE_DIR="${TESSARIL_CONFORMANCE_DIR}"
    TESSARIL_CONFORMANCE_SHOWN="${TESSARIL_CONFORMANCE_SHOWN}"
    TESSARIL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# tessaril_bench(<target> SOURCES ... [DEPS ...])
function(tessaril_bench target)
  if(NOT TESSARIL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE tessaril_build_options ${ARG_DEPS} $<TARGET_NAME_IF_EXISTS:tessaril_testing>
                                          benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${target} PRIVATE
    TESSARIL_CONFORMANCE_DIR="${TESSARIL_CONFORMANCE_DIR}"
    TESSARIL_CONFORMANCE_SHOWN="${TESSARIL_CONFORMANCE_SHOWN}")
endfunction()

# tessaril_fuzz(<target> SOURCES ... [DEPS ...] [CORPUS <dir>])
# A libFuzzer target beside the decoder it feeds. CORPUS (default fuzz/corpus
# of the calling directory) is the committed seed corpus; scripts/fuzz runs
# the target on a copy of it. Does nothing unless TESSARIL_FUZZ is on.
function(tessaril_fuzz target)
  if(NOT TESSARIL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE tessaril_build_options ${ARG_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-bin")
  file(APPEND "${TESSARIL_FUZZ_MANIFEST}" "${target}\t${ARG_CORPUS}\n")
endfunction()
