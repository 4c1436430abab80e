# The libFuzzer targets: a clang build of its own (scripts/fuzz makes it with KESTROM_FUZZ=ON).
# Each tests/<folder>/fuzz/fuzz.cmake declares its targets with kestrom_fuzz; scripts/fuzz runs
# every target listed in fuzz-targets.txt, so a new target only needs its folder or its line.

set(KESTROM_FUZZ_LIST ${PROJECT_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${KESTROM_FUZZ_LIST} "")
add_custom_target(kestrom_fuzz_all)

# kestrom_fuzz(name SOURCES ... [LIBS ...] [DICT file] [MAX_LEN n])
# Seeds come from the folder corpus/<name> beside the declaring file (corpus/ when that is absent).
function(kestrom_fuzz name)
  cmake_parse_arguments(K "" "DICT;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE kestrom_options ${K_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/common/fuzz)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(kestrom_fuzz_all ${name})
  set(corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    set(corpus ${CMAKE_CURRENT_LIST_DIR}/corpus)
  endif()
  if(K_DICT)
    set(dict ${CMAKE_CURRENT_LIST_DIR}/${K_DICT})
  else()
    set(dict -)
  endif()
  if(NOT K_MAX_LEN)
    set(K_MAX_LEN 4096)
  endif()
  file(APPEND ${KESTROM_FUZZ_LIST} "${name} ${K_MAX_LEN} ${corpus} ${dict}\n")
endfunction()

file(GLOB KESTROM_FUZZ_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*/fuzz/fuzz.cmake)
foreach(f IN LISTS KESTROM_FUZZ_FILES)
  include(${f})
endforeach()
