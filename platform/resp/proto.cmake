# RESP2/RESP3 reader and command writer: pure, no Asio. Included by this
# folder's CMakeLists.txt and by the fuzz tree.
add_library(moatline_resp ${CMAKE_CURRENT_LIST_DIR}/resp.cpp)
target_link_libraries(moatline_resp PUBLIC moatline_base)
moatline_pure(moatline_resp)
