# The HTTP server with a trivial handler, measured by bench/http.sh.
add_executable(http_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/http_bench_server.cpp)
target_link_libraries(http_bench_server moatline_http moatline_runtime)
