# The publish/subscribe subscription and the Application against a real
# redis-server of the test's own, and the fake peer for what a real server
# cannot be made to do.
add_executable(pubsub_test pubsub_test.cpp)
target_link_libraries(pubsub_test moatline_redis moatline_test_support GTest::gtest_main)
gtest_discover_tests(pubsub_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

add_executable(application_test application_test.cpp)
target_link_libraries(application_test moatline_internal moatline_test_support GTest::gtest_main)
gtest_discover_tests(application_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
