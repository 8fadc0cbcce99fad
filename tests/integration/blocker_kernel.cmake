add_executable(blocker_kernel_test blocker_kernel_test.cpp)
target_link_libraries(blocker_kernel_test moatline_firewall_lib moatline_test_support
                      GTest::gtest_main)
gtest_discover_tests(blocker_kernel_test)
