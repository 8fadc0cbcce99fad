# moatlinectl against hosts set up in network namespaces of the tests' own:
# real kernel sets and iptables rules, the built daemon, a real redis-server.
add_executable(moatlinectl_system_test moatlinectl_test.cpp)
target_link_libraries(moatlinectl_system_test moatline_fleet moatline_test_support GTest::gtest_main)
target_compile_definitions(moatlinectl_system_test PRIVATE
  FIREWALL_BIN="$<TARGET_FILE:firewall>"
  MOATLINECTL_BIN="$<TARGET_FILE:moatlinectl>")
add_dependencies(moatlinectl_system_test firewall moatlinectl)
gtest_discover_tests(moatlinectl_system_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
