# The fleet's record in Redis: recorders, sync and fleet-wide unblocks across
# hosts set up in network namespaces, against a real redis-server.
add_executable(fleet_state_test fleet_state_test.cpp)
target_link_libraries(fleet_state_test moatline_test_support GTest::gtest_main)
target_compile_definitions(fleet_state_test PRIVATE
  FIREWALL_BIN="$<TARGET_FILE:firewall>"
  MOATLINECTL_BIN="$<TARGET_FILE:moatlinectl>")
add_dependencies(fleet_state_test firewall moatlinectl)
gtest_discover_tests(fleet_state_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
