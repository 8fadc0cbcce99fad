# moatline_pure(<target>): a library of pure code (decisions fed bytes and a
# clock, no I/O). Any Asio header it includes fails the build: the include
# path leads Asio's configuration header to an #error first, and the
# sanitizer tree's forced Asio include is taken off this target.
function(moatline_pure target)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(opts)
    list(FIND opts ${CMAKE_SOURCE_DIR}/cmake/asio_no_recycling.h at)
    if(at GREATER 0)
      math(EXPR flag "${at} - 1")
      list(REMOVE_AT opts ${flag} ${at})
      set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${opts}")
    endif()
  endif()
  target_include_directories(${target} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pure)
endfunction()
