# The Redis client's protocol machines fed the values of arbitrary server
# bytes; seeded with the RESP reader's corpus.
moatline_fuzz(redis_machines_fuzz
  ${CMAKE_SOURCE_DIR}/fuzz/redis_machines_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/platform/redis/handshake.cpp
  ${CMAKE_SOURCE_DIR}/platform/redis/maintenance.cpp
  ${CMAKE_SOURCE_DIR}/platform/redis/pubsub_decision.cpp
  ${CMAKE_SOURCE_DIR}/platform/redis/push.cpp
  ${CMAKE_SOURCE_DIR}/platform/redis/errors.cpp
  ${CMAKE_SOURCE_DIR}/platform/resp/resp.cpp
  ${CMAKE_SOURCE_DIR}/platform/base/hostport.cpp
  ${CMAKE_SOURCE_DIR}/platform/base/error.cpp
  ${CMAKE_SOURCE_DIR}/platform/base/text.cpp)
