# Hosts joined by veth to a Redis host, with the documented drop rules: a
# block never cuts a host off from itself or from Redis.
add_executable(self_block_test self_block_test.cpp)
target_link_libraries(self_block_test moatline_test_support GTest::gtest_main)
target_compile_definitions(self_block_test PRIVATE FIREWALL_BIN="$<TARGET_FILE:firewall>")
add_dependencies(self_block_test firewall)
gtest_discover_tests(self_block_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
