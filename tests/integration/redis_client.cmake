# The Redis client against the fake peer (handshake traces, replies a real
# server cannot be made to give), against a real redis-server (logins,
# TLS, retries, the pool) and through localdb in child processes.
add_executable(redis_handshake_test redis_handshake_test.cpp)
target_link_libraries(redis_handshake_test moatline_localdb moatline_redis moatline_test_support
                      GTest::gtest_main)
gtest_discover_tests(redis_handshake_test)

add_executable(redis_server_test redis_server_test.cpp)
target_link_libraries(redis_server_test moatline_redis moatline_test_support GTest::gtest_main)
gtest_discover_tests(redis_server_test PROPERTIES TIMEOUT 300)

add_executable(redis_localdb_test redis_localdb_test.cpp)
target_link_libraries(redis_localdb_test moatline_test_support GTest::gtest_main)
target_compile_definitions(redis_localdb_test PRIVATE LOCALDB_PROBE="$<TARGET_FILE:localdb_probe>")
add_dependencies(redis_localdb_test localdb_probe)
gtest_discover_tests(redis_localdb_test PROPERTIES TIMEOUT 180)

add_executable(redis_maintenance_test redis_maintenance_test.cpp)
target_link_libraries(redis_maintenance_test moatline_redis moatline_test_support GTest::gtest_main)
gtest_discover_tests(redis_maintenance_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

add_executable(redis_hostile_test redis_hostile_test.cpp)
target_link_libraries(redis_hostile_test moatline_redis moatline_test_support GTest::gtest_main)
gtest_discover_tests(redis_hostile_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 180)

# Transports against real servers: TLS over a Unix-domain socket, and a TCP
# path that dies without a reset (network namespaces, iptables; needs root).
add_executable(redis_transport_test redis_transport_test.cpp)
target_link_libraries(redis_transport_test moatline_redis moatline_test_support GTest::gtest_main)
gtest_discover_tests(redis_transport_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 180)
