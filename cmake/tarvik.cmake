# Shared build rules for every engine.

# Warnings apply to our own code only; third-party headers come in as system includes.
add_library(tarvik_warnings INTERFACE)
target_compile_options(tarvik_warnings INTERFACE -Wall -Wextra)

# The executables and benchmarks run on mimalloc. glibc's allocator gives freed pages back to
# the kernel and faults them in again for the next large document or batch, which cost the
# JSON reader about a third of its time. The sanitized and fuzz builds keep their runtime's
# allocator, which is how they see the heap.
add_library(tarvik_malloc INTERFACE)
if(NOT TARVIK_SANITIZE AND NOT TARVIK_FUZZ AND NOT TARVIK_TSAN)
  find_package(mimalloc REQUIRED)
  target_link_libraries(tarvik_malloc INTERFACE mimalloc)
endif()

# tarvik_engine(<name> [DEPS <public libs>...] [PRIVATE_DEPS <libs>...])
#
# Declares the library of one engine: every src/**/*.cpp, public headers under include/,
# and one GoogleTest executable from every tests/*.cpp, registered test by test with ctest.
# Sources are globbed so that adding a file never needs a CMake edit.
function(tarvik_engine name)
  cmake_parse_arguments(E "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${E_DEPS} Threads::Threads PRIVATE ${E_PRIVATE_DEPS} tarvik_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${E_DEPS})
  endif()

  # Fuzz targets: engines/<name>/fuzz/<what>_fuzz.cpp, each its own libFuzzer executable.
  if(TARVIK_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_include_directories(${fname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${fname} PRIVATE ${name} -fsanitize=fuzzer)
      set_target_properties(${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
      add_dependencies(fuzzers ${fname})
    endforeach()
    return()
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests AND NOT TARVIK_TSAN)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${E_TEST_DEPS} GTest::gtest_main GTest::gmock tarvik_warnings)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "TARVIK_BIN_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
