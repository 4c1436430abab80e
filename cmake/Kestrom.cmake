# Project-wide compile settings and helpers for libraries, programs and tests.

add_library(kestrom_options INTERFACE)
target_compile_options(kestrom_options INTERFACE -Wall -Wextra)
if(KESTROM_WERROR)
  target_compile_options(kestrom_options INTERFACE -Werror)
endif()
if(KESTROM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTROM_FUZZ)
  # Coverage for the fuzzer in every library a target links; the targets add the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

set(KESTROM_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's Python, used by test peers and checkers")

# kestrom_library(name SOURCES ... [SHARED] [LIBS ...] [PUBLIC_LIBS ...])
# A subsystem library; its folder is its include root, and src/ is visible too.
function(kestrom_library name)
  cmake_parse_arguments(K "SHARED" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  if(K_SHARED)
    add_library(${name} SHARED ${K_SOURCES})
  else()
    add_library(${name} STATIC ${K_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE kestrom_options ${K_LIBS} PUBLIC ${K_PUBLIC_LIBS})
endfunction()

# kestrom_program(name SOURCES ... [LIBS ...]) - installed under its own name.
function(kestrom_program name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE kestrom_options ${K_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# The standard audio-coding tables the tests check against: beside the source tree in a checkout;
# a tree elsewhere names them (-DKESTROM_TABLES_DIR or the environment). Missing tables fail those
# tests.
if(DEFINED ENV{KESTROM_TABLES_DIR})
  set(KESTROM_TABLES_DIR_DEFAULT "$ENV{KESTROM_TABLES_DIR}")
else()
  set(KESTROM_TABLES_DIR_DEFAULT "${PROJECT_SOURCE_DIR}/../shared/tables")
endif()
set(KESTROM_TABLES_DIR "${KESTROM_TABLES_DIR_DEFAULT}" CACHE PATH "The standard audio-coding tables")

# Every test program clears the variables a user's shell may hold for the programs (see the file).
set(KESTROM_TEST_ENVIRONMENT ${PROJECT_SOURCE_DIR}/tests/common/TestEnvironment.cpp)

# kestrom_gtest(name SOURCES ... [LIBS ...]) - one GoogleTest binary, each test a CTest test.
function(kestrom_gtest name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${K_SOURCES} ${KESTROM_TEST_ENVIRONMENT})
  target_link_libraries(${name} PRIVATE kestrom_options ${K_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESTROM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESTROM_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KESTROM_TABLES_DIR="${KESTROM_TABLES_DIR}")
  # The time-outs only catch a hang: a suite run with twice as many jobs as cores, under the
  # sanitizers, takes several times as long as a quiet one, and must not fail for that alone.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# kestrom_pytest(name PATH <file-or-folder> [PARTS keyword ...] [ENV VAR=value ...])
# Python peers and checkers run on Debian's python3 and see the build through KESTROM_BINARY_DIR.
# PARTS splits a long module into tests that a parallel run spreads: name_<keyword> runs the cases
# whose names hold that keyword and no earlier one, name itself the cases that hold none. Every
# case runs once, and a part whose keyword no longer matches fails (pytest: no tests ran).
function(kestrom_pytest name)
  cmake_parse_arguments(K "" "PATH" "PARTS;ENV" ${ARGN})
  set(earlier "")
  foreach(part IN LISTS K_PARTS)
    if(earlier STREQUAL "")
      set(expression "${part}")
    else()
      set(expression "${part} and not (${earlier})")
    endif()
    kestrom_pytest_run(${name}_${part} "${K_PATH}" "${expression}" "${K_ENV}")
    if(earlier STREQUAL "")
      set(earlier "${part}")
    else()
      set(earlier "${earlier} or ${part}")
    endif()
  endforeach()
  if(earlier STREQUAL "")
    kestrom_pytest_run(${name} "${K_PATH}" "" "${K_ENV}")
  else()
    kestrom_pytest_run(${name} "${K_PATH}" "not (${earlier})" "${K_ENV}")
  endif()
endfunction()

# One ctest entry: the cases of a pytest file or folder, those selected by a keyword expression
# when one is given.
function(kestrom_pytest_run name path expression env)
  if(expression STREQUAL "")
    set(select "")
  else()
    set(select -k "${expression}")
  endif()
  add_test(NAME ${name}
    COMMAND ${KESTROM_PYTHON} -m pytest -q -p no:cacheprovider ${select} ${path}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200
    ENVIRONMENT "KESTROM_BINARY_DIR=${PROJECT_BINARY_DIR};KESTROM_SOURCE_DIR=${PROJECT_SOURCE_DIR};KESTROM_TABLES_DIR=${KESTROM_TABLES_DIR};${env}")
  # A whole module of end-to-end tests runs for up to minutes: a fresh build (no timings from an
  # earlier run) starts these first, so that none is left running alone at the end.
  set_tests_properties(${name} PROPERTIES COST 60)
endfunction()

# kestrom_benchmark(name SOURCES ... [LIBS ...])
function(kestrom_benchmark name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE kestrom_options ${K_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
