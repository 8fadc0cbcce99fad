# The HTTP request reader, request targets, body framing and answer
# assembly fed arbitrary client bytes.
moatline_fuzz(http_request_fuzz
  ${CMAKE_SOURCE_DIR}/fuzz/http_request_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/platform/http/target.cpp
  ${CMAKE_SOURCE_DIR}/platform/http/request.cpp
  ${CMAKE_SOURCE_DIR}/platform/http/body.cpp
  ${CMAKE_SOURCE_DIR}/platform/http/response.cpp
  ${CMAKE_SOURCE_DIR}/platform/http/fate.cpp)
