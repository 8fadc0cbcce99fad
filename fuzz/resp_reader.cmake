# The RESP reader and command writer fed arbitrary server bytes.
moatline_fuzz(resp_reader_fuzz ${CMAKE_SOURCE_DIR}/fuzz/resp_reader_fuzz.cpp)
target_link_libraries(resp_reader_fuzz moatline_resp)
