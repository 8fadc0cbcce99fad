# The built daemon in network namespaces of the tests' own, with real kernel
# IP sets and a real redis-server on a Unix socket.
add_executable(netlink_refused_exec netlink_refused_exec.cpp)

add_executable(daemon_test daemon_test.cpp)
target_link_libraries(daemon_test moatline_test_support moatline_resp GTest::gtest_main)
target_compile_definitions(daemon_test PRIVATE
  FIREWALL_BIN="$<TARGET_FILE:firewall>"
  FIREWALL_OPTIMISED_BIN="${CMAKE_SOURCE_DIR}/build/firewall"
  NETLINK_REFUSED_EXEC="$<TARGET_FILE:netlink_refused_exec>")
add_dependencies(daemon_test firewall netlink_refused_exec)
gtest_discover_tests(daemon_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
