# moatlinectl metrics on hosts in network namespaces of the tests' own, the
# alert rules against its output (promtool), and the dashboard's queries
# against Debian's prometheus scraping prometheus-node-exporter.
add_executable(metrics_system_test metrics_test.cpp)
target_link_libraries(metrics_system_test moatline_test_support GTest::gtest_main)
target_compile_definitions(metrics_system_test PRIVATE
  FIREWALL_BIN="$<TARGET_FILE:firewall>"
  MOATLINECTL_BIN="$<TARGET_FILE:moatlinectl>"
  SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(metrics_system_test firewall moatlinectl)
gtest_discover_tests(metrics_system_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)

# The shipped alert rules: valid, and each alert's own unit tests.
add_test(NAME prometheus_rules_check
         COMMAND promtool check rules ${CMAKE_SOURCE_DIR}/examples/prometheus/moatline.rules.yml)
add_test(NAME prometheus_rules_test COMMAND promtool test rules moatline.rules.test.yml
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/examples/prometheus)
# The metrics unit's sandbox stays at an exposure of 4.0 or less.
add_test(NAME metrics_unit_exposure
         COMMAND systemd-analyze security --offline=yes --threshold=40
                 ${CMAKE_SOURCE_DIR}/packaging/moatline-metrics.service)
