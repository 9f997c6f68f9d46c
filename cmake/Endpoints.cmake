# Service addresses and scramble keys, fixed at build time. The texts end up in the
# executable only in scrambled form (core/net/endpoints.cpp).
set(LAUNCHER_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

set(LAUNCHER_LOGIN_URL "http://127.0.0.1:8450/login" CACHE STRING "Account service login URL")
set(LAUNCHER_CONTENT_BASE_URL "http://127.0.0.1:8450/content/" CACHE STRING "Content server base URL (ends with /)")
set(LAUNCHER_TEST_CONTENT_BASE_URL "http://127.0.0.1:8450/test-content/" CACHE STRING "Test content server base URL (ends with /)")
set(LAUNCHER_BUG_REPORT_URL "http://127.0.0.1:8450/bugreport" CACHE STRING "Bug report URL")
set(LAUNCHER_SCRAMBLE_KEY "0x5A" CACHE STRING "Key byte of the main window's address holders")
set(LAUNCHER_REPORT_SCRAMBLE_KEY "0xA7" CACHE STRING "Key byte of the bug report address holder")
option(LAUNCHER_ALLOW_PLAIN_HTTP "Allow plain http:// addresses to non-loopback hosts" OFF)

function(launcher_check_url label url)
    set(allow_plain_http ${LAUNCHER_ALLOW_PLAIN_HTTP})
    if(ARGN)
        set(allow_plain_http ON)
    endif()
    if(NOT url MATCHES "^https?://[^/?#]+")
        message(FATAL_ERROR "${label}='${url}' is not an http:// or https:// URL.")
    endif()
    if(url MATCHES "[\"\\\\ \t\r\n]")
        message(FATAL_ERROR "${label}='${url}' contains a quote, backslash or white space.")
    endif()
    # Credentials must not cross a network unencrypted by accident.
    if(url MATCHES "^http://([^/?#@]*@)?(\\[[^]/]*\\]|[^/:?#]*)")
        string(TOLOWER "${CMAKE_MATCH_2}" host)
        if(NOT host MATCHES "^(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])$"
           AND NOT allow_plain_http)
            message(FATAL_ERROR
                "${label}='${url}' would send data over plain http:// to '${host}', which is "
                "not a loopback host. Use https://, or configure with "
                "-DLAUNCHER_ALLOW_PLAIN_HTTP=ON if this is really intended.")
        endif()
    endif()
endfunction()

function(launcher_check_base label url)
    launcher_check_url("${label}" "${url}" ${ARGN})
    if(NOT url MATCHES "/$")
        message(FATAL_ERROR "${label}='${url}' must end with '/': paths are appended to it.")
    endif()
endfunction()

function(launcher_check_key label text out)
    if(NOT text MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
        message(FATAL_ERROR "${label}='${text}' is not a number.")
    endif()
    math(EXPR value "${text}")
    if(value LESS_EQUAL 0 OR value GREATER 255)
        message(FATAL_ERROR "${label}='${text}' must be a byte from 1 to 255 (a zero key scrambles nothing).")
    endif()
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# launcher_add_endpoints(<target> LOGIN <url> CONTENT <url> TEST_CONTENT <url> REPORT <url>
#                        KEY <byte> REPORT_KEY <byte> [TEST_HOSTS])
# TEST_HOSTS allows plain http:// to hosts that exist only behind a test's own proxy.
# A static library holding one set of service addresses. The launcher links the configured
# set; tests link sets of their own (the HTTPS runs, for example).
function(launcher_add_endpoints target)
    cmake_parse_arguments(EP "TEST_HOSTS" "LOGIN;CONTENT;TEST_CONTENT;REPORT;KEY;REPORT_KEY" "" ${ARGN})
    set(allow)
    if(EP_TEST_HOSTS)
        set(allow ALLOW)
    endif()
    launcher_check_url("LAUNCHER_LOGIN_URL" "${EP_LOGIN}" ${allow})
    launcher_check_base("LAUNCHER_CONTENT_BASE_URL" "${EP_CONTENT}" ${allow})
    launcher_check_base("LAUNCHER_TEST_CONTENT_BASE_URL" "${EP_TEST_CONTENT}" ${allow})
    launcher_check_url("LAUNCHER_BUG_REPORT_URL" "${EP_REPORT}" ${allow})
    launcher_check_key("LAUNCHER_SCRAMBLE_KEY" "${EP_KEY}" key_value)
    launcher_check_key("LAUNCHER_REPORT_SCRAMBLE_KEY" "${EP_REPORT_KEY}" report_key_value)
    if(key_value EQUAL report_key_value)
        message(FATAL_ERROR "LAUNCHER_SCRAMBLE_KEY and LAUNCHER_REPORT_SCRAMBLE_KEY must differ.")
    endif()

    set(LAUNCHER_LOGIN_URL_TEXT "${EP_LOGIN}")
    set(LAUNCHER_CONTENT_BASE_URL_TEXT "${EP_CONTENT}")
    set(LAUNCHER_TEST_CONTENT_BASE_URL_TEXT "${EP_TEST_CONTENT}")
    set(LAUNCHER_BUG_REPORT_URL_TEXT "${EP_REPORT}")
    set(LAUNCHER_KEY_VALUE ${key_value})
    set(LAUNCHER_REPORT_KEY_VALUE ${report_key_value})
    set(generated "${CMAKE_BINARY_DIR}/generated/${target}")
    configure_file(${LAUNCHER_CMAKE_DIR}/endpointtexts.h.in ${generated}/endpointtexts.h @ONLY)

    add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/core/net/endpoints.cpp)
    target_include_directories(${target} PRIVATE ${generated})
    target_link_libraries(${target} PUBLIC launchernet)
endfunction()
