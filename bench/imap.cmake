# Mail source figures against a private Dovecot (bench/imap.sh).
if(TARGET sw_imapsrc)
    add_executable(imap_bench ${CMAKE_CURRENT_LIST_DIR}/imap_bench.cpp ${PROJECT_SOURCE_DIR}/tests/peers/dovecot.cpp)
    target_include_directories(imap_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(imap_bench PRIVATE
        STASHWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        STASHWELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_link_libraries(imap_bench PRIVATE sw_imapsrc)
endif()
