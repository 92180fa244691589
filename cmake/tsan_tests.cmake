# The ThreadSanitizer build: only the tests whose threads share a store or a member, each over
# its engine built with -fsanitize=thread. The page store's tests exercise its readers beside
# the writer and the reader registry; the commit queue's, the callers, the commit thread and
# its helpers; a spread share's, its reads beside prepares, commits and aborts and the writes of
# many callers committed together, the coordinator's outcomes sent while later commits
# wait for them, and interactive transactions that run while the one before is deciding; the
# mesh's, members on one io_context of several threads, their listeners, links, call channels
# and stops.

function(tarvik_tsan_tests name lib engine_dir)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${engine_dir}/src ${engine_dir}/tests
                                             ${CMAKE_SOURCE_DIR}/engines/tarvik-storage/tests)
  target_link_libraries(${name} PRIVATE ${lib} GTest::gtest_main GTest::gmock tarvik_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()

set(store_dir ${CMAKE_SOURCE_DIR}/engines/vellistor)
file(GLOB store_tests CONFIGURE_DEPENDS ${store_dir}/tests/*.cpp)
tarvik_tsan_tests(vellistor_tsan_tests vellistor ${store_dir} ${store_tests})

set(core_dir ${CMAKE_SOURCE_DIR}/engines/tarvik-core)
tarvik_tsan_tests(tarvik_core_tsan_tests tarvik_core ${core_dir} ${core_dir}/tests/commit_queue_test.cpp)

set(spread_dir ${CMAKE_SOURCE_DIR}/engines/tarvik-spread)
tarvik_tsan_tests(tarvik_spread_tsan_tests tarvik_spread ${spread_dir} ${spread_dir}/tests/spread_store_held_test.cpp
                  ${spread_dir}/tests/spread_store_test.cpp ${spread_dir}/tests/distributed_commit_test.cpp
                  ${spread_dir}/tests/spread_database_test.cpp)

set(mesh_dir ${CMAKE_SOURCE_DIR}/engines/tarvik-mesh)
file(GLOB mesh_tests CONFIGURE_DEPENDS ${mesh_dir}/tests/*.cpp)
tarvik_tsan_tests(tarvik_mesh_tsan_tests tarvik_mesh ${mesh_dir} ${mesh_tests})
