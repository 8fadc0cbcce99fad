# The scriptable fake Redis peer of tests/support, tested over real sockets.
add_executable(fake_redis_test fake_redis_test.cpp)
target_link_libraries(fake_redis_test moatline_test_support moatline_resp GTest::gtest_main)
gtest_discover_tests(fake_redis_test)
