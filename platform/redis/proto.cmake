# The Redis client's pure machines: handshake steps, push kinds and routes,
# maintenance state, the subscription's decision and schedule, the pool's
# policy, address texts, errors. No Asio (moatline_pure checks it).
# Included by this folder's CMakeLists.txt and by the fuzz tree.
set(proto_dir ${CMAKE_CURRENT_LIST_DIR})
set(redis_proto_sources endpoint.cpp errors.cpp handshake.cpp maintenance.cpp push.cpp
    pubsub_decision.cpp pubsub_schedule.cpp pool_policy.cpp)
list(TRANSFORM redis_proto_sources PREPEND ${proto_dir}/)
add_library(moatline_redis_proto ${redis_proto_sources})
target_link_libraries(moatline_redis_proto PUBLIC moatline_base moatline_resp)
moatline_pure(moatline_redis_proto)
