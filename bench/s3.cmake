# Streaming a large object into a bucket (bench/s3.sh runs it against the test S3 server).
if(TARGET sw_s3)
    add_executable(s3_put_bench ${CMAKE_CURRENT_LIST_DIR}/s3_put_bench.cpp)
    target_link_libraries(s3_put_bench PRIVATE sw_s3)
endif()
