# The peers of a whole terminal copy run (bench/cli.sh): Dovecot, the scripted Disk REST API
# with a storage node, Apache mod_dav; the script runs the program itself beside rclone.
if(TARGET sw_yadisk AND TARGET sw_imapsrc)
    add_executable(cli_bench ${CMAKE_CURRENT_LIST_DIR}/cli_bench.cpp
        ${PROJECT_SOURCE_DIR}/tests/peers/dovecot.cpp
        ${PROJECT_SOURCE_DIR}/tests/peers/webdav_servers.cpp
        ${PROJECT_SOURCE_DIR}/tests/fakes/disk_rest_fake.cpp)
    target_include_directories(cli_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(cli_bench PRIVATE
        STASHWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        STASHWELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_link_libraries(cli_bench PRIVATE sw_yadisk sw_imapsrc sw_httplib nlohmann_json::nlohmann_json
        OpenSSL::Crypto fmt::fmt)
endif()
