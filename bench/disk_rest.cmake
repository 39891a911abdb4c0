# Disk REST listing against the scripted Disk API (bench/disk_rest.sh).
if(TARGET sw_yadisk)
    add_executable(disk_rest_bench ${CMAKE_CURRENT_LIST_DIR}/disk_rest_bench.cpp
        ${PROJECT_SOURCE_DIR}/tests/fakes/disk_rest_fake.cpp)
    target_include_directories(disk_rest_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(disk_rest_bench PRIVATE sw_yadisk sw_httplib nlohmann_json::nlohmann_json)
endif()
