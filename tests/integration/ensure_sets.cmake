# `moatlinectl ensure-sets` against the kernel's sets in network namespaces
# of the test's own.
add_executable(ensure_sets_test ensure_sets_test.cpp)
target_link_libraries(ensure_sets_test moatline_test_support GTest::gtest_main)
target_compile_definitions(ensure_sets_test PRIVATE MOATLINECTL_BIN="$<TARGET_FILE:moatlinectl>")
add_dependencies(ensure_sets_test moatlinectl)
gtest_discover_tests(ensure_sets_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
