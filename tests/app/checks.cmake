# The platform layer: tools replaced by scripts first on PATH (unit).
sw_test(app_platform_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform_test.cpp
    LIBS sw_app)

# The shared checks against s3rver and the scripted login-information service (peer).
sw_test(app_checks_tests LABEL peer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checks_test.cpp ${PROJECT_SOURCE_DIR}/tests/fakes/login_info_fake.cpp
    LIBS sw_app sw_httplib OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(app_checks_tests PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
