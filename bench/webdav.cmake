# WebDAV source figures against Apache mod_dav and rclone (bench/webdav.sh).
if(TARGET sw_yadisk)
    add_executable(webdav_bench ${CMAKE_CURRENT_LIST_DIR}/webdav_bench.cpp
        ${PROJECT_SOURCE_DIR}/tests/yadisk/webdav_tree.cpp ${PROJECT_SOURCE_DIR}/tests/peers/webdav_servers.cpp)
    target_include_directories(webdav_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(webdav_bench PRIVATE sw_yadisk OpenSSL::Crypto fmt::fmt)
endif()
