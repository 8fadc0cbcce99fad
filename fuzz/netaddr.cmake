moatline_fuzz(netaddr_fuzz netaddr_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/platform/netaddr/netaddr.cpp)
target_link_libraries(netaddr_fuzz moatline_base)
