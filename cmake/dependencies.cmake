# Every library comes from the system's packages (Debian, or Homebrew on macOS).
if(APPLE)
    # Homebrew's openssl@3 and curl are keg-only: outside the default search paths, and curl's
    # keg must win over the system's own libcurl. brew --prefix says where each lives (on Apple
    # silicon under /opt/homebrew, on Intel under /usr/local); each is put first, so the list
    # ends up as curl, openssl@3, Homebrew's own prefix.
    find_program(BREW brew PATHS /opt/homebrew/bin /usr/local/bin)
    if(BREW)
        foreach(formula "" openssl@3 curl)
            execute_process(COMMAND ${BREW} --prefix ${formula} OUTPUT_VARIABLE prefix
                            OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
            if(rc EQUAL 0 AND EXISTS "${prefix}")
                list(PREPEND CMAKE_PREFIX_PATH "${prefix}")
                if(formula STREQUAL "openssl@3" AND NOT DEFINED OPENSSL_ROOT_DIR)
                    set(OPENSSL_ROOT_DIR "${prefix}")
                endif()
            endif()
        endforeach()
    endif()
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)

# With STASHWELL_LIBCXX every library with a C++ interface is compiled here against libc++:
# Debian builds them against libstdc++, and standard types crossing between the two are unsound.
# scripts/third_party.sh unpacks the sources Debian builds its own packages from into this folder.
set(STASHWELL_THIRD_PARTY_DIR "" CACHE PATH "Sources unpacked by scripts/third_party.sh (STASHWELL_LIBCXX)")
if(STASHWELL_LIBCXX)
    foreach(file pugixml/src/pugixml.cpp cpp-httplib/httplib.h)
        if(NOT EXISTS "${STASHWELL_THIRD_PARTY_DIR}/${file}")
            message(FATAL_ERROR "${STASHWELL_THIRD_PARTY_DIR}/${file} is missing: "
                "run scripts/third_party.sh DIR and pass -DSTASHWELL_THIRD_PARTY_DIR=DIR")
        endif()
    endforeach()
endif()

# fmt: every target links sw_fmt. libfmt.so is built against libstdc++; under libc++ fmt is
# compiled into each user from its headers instead.
add_library(sw_fmt INTERFACE)
if(STASHWELL_LIBCXX)
    target_link_libraries(sw_fmt INTERFACE fmt::fmt-header-only)
else()
    target_link_libraries(sw_fmt INTERFACE fmt::fmt)
endif()

# pugixml: a single source file, built here under libc++ under the name the package gives it.
if(STASHWELL_LIBCXX)
    add_library(sw_pugixml STATIC ${STASHWELL_THIRD_PARTY_DIR}/pugixml/src/pugixml.cpp)
    target_compile_options(sw_pugixml PRIVATE -w)  # not ours to fix
    target_include_directories(sw_pugixml SYSTEM PUBLIC ${STASHWELL_THIRD_PARTY_DIR}/pugixml/src)
    add_library(pugixml::pugixml ALIAS sw_pugixml)
else()
    find_package(pugixml REQUIRED)
endif()

# cpp-httplib is header-only in our use; Debian ships only a pkg-config file for it.
add_library(sw_httplib INTERFACE)
# The loopback peers speak TLS: every user of the header sees the same TLS-enabled classes.
target_compile_definitions(sw_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(sw_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto)
if(STASHWELL_LIBCXX)
    # Debian's whole single header, every function defined in it, with the feature macros Debian
    # builds its libcpp-httplib.so with (its cpp-httplib.pc, and poll() from its debian/rules),
    # so that the code behaves as the library does in the other builds.
    find_package(ZLIB REQUIRED)
    pkg_check_modules(brotli REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
    target_include_directories(sw_httplib SYSTEM INTERFACE ${STASHWELL_THIRD_PARTY_DIR}/cpp-httplib)
    target_compile_definitions(sw_httplib INTERFACE
        CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT CPPHTTPLIB_USE_POLL)
    target_link_libraries(sw_httplib INTERFACE ZLIB::ZLIB PkgConfig::brotli Threads::Threads)
    # 0.11.4 calls std::current_exception without including <exception>, which libc++'s other
    # headers do not bring along (upstream added the include in 0.14.3).
    target_compile_options(sw_httplib INTERFACE -include exception)
else()
    find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
    target_include_directories(sw_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
    # Debian builds cpp-httplib as a shared library (with OpenSSL, zlib and brotli support) whose
    # header only declares most functions: link it, with the same feature macros it was built with.
    pkg_check_modules(cpphttplib QUIET IMPORTED_TARGET cpp-httplib)
    if(cpphttplib_FOUND)
        target_link_libraries(sw_httplib INTERFACE PkgConfig::cpphttplib)
    endif()
endif()
