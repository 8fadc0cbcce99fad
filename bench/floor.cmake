# The floor (bench/floor/floor.c): the least a single-threaded C program does
# for the daemon's job, the mark of bench/block.sh and bench/published.sh.
# Its test (as root, in a network namespace of its own) checks that the
# kernel acknowledges its add requests and that a block request goes through
# Redis into the set.
enable_language(C)
add_executable(floor ${CMAKE_CURRENT_SOURCE_DIR}/floor/floor.c)
add_test(NAME floor_blocks_through_redis_into_the_set
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/floor/floor_test.sh $<TARGET_FILE:floor>)
set_tests_properties(floor_blocks_through_redis_into_the_set PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
