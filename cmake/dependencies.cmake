# Every library comes from the system's packages (Debian, or Homebrew on macOS).
if(APPLE)
    # Homebrew keeps some packages outside the default search paths.
    foreach(prefix /opt/homebrew /usr/local)
        if(EXISTS ${prefix})
            list(APPEND CMAKE_PREFIX_PATH ${prefix} ${prefix}/opt/openssl@3 ${prefix}/opt/curl)
        endif()
    endforeach()
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)

# cpp-httplib is header-only in our use; Debian ships only a pkg-config file for it.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(sw_httplib INTERFACE)
target_include_directories(sw_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
# The loopback peers speak TLS: every user of the header sees the same TLS-enabled classes.
target_compile_definitions(sw_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(sw_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto)
# Debian builds cpp-httplib as a shared library (with OpenSSL, zlib and brotli support) whose
# header only declares most functions: link it, with the same feature macros it was built with.
pkg_check_modules(cpphttplib QUIET IMPORTED_TARGET cpp-httplib)
if(cpphttplib_FOUND)
    target_link_libraries(sw_httplib INTERFACE PkgConfig::cpphttplib)
endif()
