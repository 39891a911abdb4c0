# Whole copy runs of the built program, as a user starts them, against one set of peers: a
# private Dovecot, s3rver over TLS, the scripted Disk API with its storage nodes and Apache
# mod_dav; the bucket is read back through the bucket client.
sw_test(app_run_e2e_tests LABEL e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_e2e_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/peers/dovecot.cpp
            ${PROJECT_SOURCE_DIR}/tests/peers/webdav_servers.cpp
            ${PROJECT_SOURCE_DIR}/tests/fakes/disk_rest_fake.cpp
    LIBS sw_s3 sw_httplib nlohmann_json::nlohmann_json OpenSSL::Crypto)
add_dependencies(app_run_e2e_tests stashwell)
target_compile_definitions(app_run_e2e_tests PRIVATE STASHWELL_PROGRAM="$<TARGET_FILE:stashwell>")
