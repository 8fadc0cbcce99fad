# The HTTP/1.x pure parts: request targets, the request reader, body
# framing, answers and a connection's fate. No Asio (moatline_pure checks
# it). Included by this folder's CMakeLists.txt and by the fuzz tree.
set(proto_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(moatline_http_proto ${proto_dir}/target.cpp ${proto_dir}/request.cpp ${proto_dir}/body.cpp
                                ${proto_dir}/response.cpp ${proto_dir}/fate.cpp)
target_link_libraries(moatline_http_proto PUBLIC moatline_base)
moatline_pure(moatline_http_proto)
