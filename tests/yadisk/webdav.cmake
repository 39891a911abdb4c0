# The WebDAV source: reply reading without network, a scripted server for faults, and real
# servers (Apache mod_dav, rclone) over a generated tree.
sw_test(yadisk_webdav_unit_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webdav_reply_test.cpp
    LIBS sw_yadisk)

sw_test(yadisk_webdav_fake_tests LABEL peer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webdav_fake_test.cpp ${PROJECT_SOURCE_DIR}/tests/fakes/webdav_fake.cpp
    LIBS sw_yadisk)

sw_test(yadisk_webdav_peer_tests LABEL peer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webdav_peer_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/webdav_tree.cpp
            ${PROJECT_SOURCE_DIR}/tests/peers/webdav_servers.cpp
    LIBS sw_yadisk OpenSSL::Crypto)
