# Public keys whose signatures on the update manifest the launcher accepts. Include after
# Endpoints.cmake: whether a build may go without keys depends on the content address.
set(LAUNCHER_MANIFEST_PUBLIC_KEYS "" CACHE STRING
    "Minisign public keys (the base64 line of each .pub file, ;-separated) whose manifest signatures the launcher accepts")
option(LAUNCHER_ALLOW_UNSIGNED
       "Allow a launcher without manifest keys although its content server is not a loopback host" OFF)

# A minisign public key line: base64 of 42 bytes starting with "Ed", which always encodes to
# 56 characters beginning with "RW" and one of Q, R, S, T.
function(launcher_check_manifest_key key)
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 56 OR NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
        message(FATAL_ERROR
            "LAUNCHER_MANIFEST_PUBLIC_KEYS: '${key}' is not a minisign public key (the second "
            "line of a .pub file made by 'minisign -G', 56 characters starting with RW).")
    endif()
endfunction()

# Without keys the launcher runs whatever the content server hands it; that is acceptable only
# while the server is the developer's own machine.
function(launcher_check_manifest_signing content_url keys)
    if(keys OR LAUNCHER_ALLOW_UNSIGNED)
        return()
    endif()
    string(REGEX MATCH "^https?://([^/?#@]*@)?(\\[[^]/]*\\]|[^/:?#]*)" ignored "${content_url}")
    string(TOLOWER "${CMAKE_MATCH_2}" host)
    if(NOT host MATCHES "^(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])$")
        message(FATAL_ERROR
            "LAUNCHER_MANIFEST_PUBLIC_KEYS is empty, so the launcher would run unsigned updates "
            "from '${host}', which is not a loopback host. Set the team's minisign public key(s), "
            "or configure with -DLAUNCHER_ALLOW_UNSIGNED=ON if this is really intended.")
    endif()
endfunction()

# launcher_add_manifest_keys(<target> [KEYS <key>...])
# An object library defining ManifestSignature::builtInKeys() for one set of keys. The
# launcher links the configured set; tests link sets of their own. Objects, not an archive:
# launchercore itself calls builtInKeys() and comes after the set on the link line, where an
# archive would already have been passed over.
function(launcher_add_manifest_keys target)
    cmake_parse_arguments(MK "" "" "KEYS" ${ARGN})
    set(texts)
    foreach(key IN LISTS MK_KEYS)
        string(STRIP "${key}" key)
        launcher_check_manifest_key("${key}")
        string(APPEND texts "        QByteArrayLiteral(\"${key}\"),\n")
    endforeach()
    set(LAUNCHER_MANIFEST_KEY_TEXTS "${texts}")
    set(generated "${CMAKE_BINARY_DIR}/generated/${target}")
    configure_file(${LAUNCHER_CMAKE_DIR}/manifestkeytexts.cpp.in ${generated}/manifestkeytexts.cpp
                   @ONLY)
    add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/core/manifest/manifestkeys.cpp
                                 ${generated}/manifestkeytexts.cpp)
    target_link_libraries(${target} PUBLIC launchermanifest)
endfunction()

foreach(key IN LISTS LAUNCHER_MANIFEST_PUBLIC_KEYS)
    string(STRIP "${key}" key)
    launcher_check_manifest_key("${key}")
endforeach()
launcher_check_manifest_signing("${LAUNCHER_CONTENT_BASE_URL}" "${LAUNCHER_MANIFEST_PUBLIC_KEYS}")
