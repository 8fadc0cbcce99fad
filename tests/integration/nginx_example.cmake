# The nginx example (examples/nginx/moatline.conf) run by the real nginx.
add_executable(nginx_example_test nginx_example_test.cpp)
target_link_libraries(nginx_example_test moatline_test_support GTest::gtest_main)
target_compile_definitions(nginx_example_test PRIVATE
  NGINX_EXAMPLE="${CMAKE_SOURCE_DIR}/examples/nginx/moatline.conf")
gtest_discover_tests(nginx_example_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
