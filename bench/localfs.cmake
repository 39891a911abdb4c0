# Flushing cost of the folder store and streaming a large object into it (bench/localfs.sh).
if(TARGET sw_localfs)
    add_executable(localfs_bench ${CMAKE_CURRENT_LIST_DIR}/localfs_bench.cpp)
    target_link_libraries(localfs_bench PRIVATE sw_localfs)
endif()
