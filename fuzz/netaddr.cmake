moatline_fuzz(netaddr_fuzz netaddr_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/platform/netaddr/netaddr.cpp
  ${CMAKE_SOURCE_DIR}/platform/base/error.cpp
  ${CMAKE_SOURCE_DIR}/platform/base/text.cpp)
