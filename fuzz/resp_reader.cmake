# The RESP reader and command writer fed arbitrary server bytes.
moatline_fuzz(resp_reader_fuzz
  ${CMAKE_SOURCE_DIR}/fuzz/resp_reader_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/platform/resp/resp.cpp
  ${CMAKE_SOURCE_DIR}/platform/base/error.cpp
  ${CMAKE_SOURCE_DIR}/platform/base/text.cpp)
