# The HTTP request reader, request targets, body framing and answer
# assembly fed arbitrary client bytes.
moatline_fuzz(http_request_fuzz ${CMAKE_SOURCE_DIR}/fuzz/http_request_fuzz.cpp)
target_link_libraries(http_request_fuzz moatline_http_proto)
