# The Disk REST source: pure helpers, then listing and downloads against the scripted Disk API
# and storage nodes of tests/fakes.
sw_test(yadisk_rest_unit_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_unit_test.cpp
    LIBS sw_yadisk)

sw_test(yadisk_rest_peer_tests LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_list_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/rest_open_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/fakes/disk_rest_fake.cpp
    LIBS sw_yadisk sw_httplib nlohmann_json::nlohmann_json)
