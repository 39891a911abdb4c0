# The rules behind the setup prompts (unit), and the dialogue of the built program typed at
# through a pseudo-terminal against the bucket, mail and Yandex test peers (e2e).
sw_test(app_setup_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
    LIBS sw_app)

sw_test(app_setup_e2e_tests LABEL e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_e2e_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/peers/dovecot.cpp
            ${PROJECT_SOURCE_DIR}/tests/fakes/disk_rest_fake.cpp
    LIBS sw_core sw_httplib nlohmann_json::nlohmann_json)
add_dependencies(app_setup_e2e_tests stashwell)
target_compile_definitions(app_setup_e2e_tests PRIVATE STASHWELL_PROGRAM="$<TARGET_FILE:stashwell>")
# The tests follow the build's applications: the question for the user's own only when the
# build names none, the window's replaced by the terminal's when it names both.
target_compile_definitions(app_setup_e2e_tests PRIVATE
    STASHWELL_WINDOW_CLIENT_ID="${STASHWELL_WINDOW_CLIENT_ID}"
    STASHWELL_TERMINAL_CLIENT_ID="${STASHWELL_TERMINAL_CLIENT_ID}")
