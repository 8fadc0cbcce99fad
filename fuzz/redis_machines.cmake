# The Redis client's protocol machines fed the values of arbitrary server
# bytes; seeded with the RESP reader's corpus.
moatline_fuzz(redis_machines_fuzz ${CMAKE_SOURCE_DIR}/fuzz/redis_machines_fuzz.cpp)
target_link_libraries(redis_machines_fuzz moatline_redis_proto)
