# Installs the operator tools into a scratch prefix and packs them as a Debian package, then
# checks that both hold the programs (runnable) and the nginx example.
#   cmake -DBUILD_DIR=... -DSCRATCH=... -P installtools.cmake
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")

execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${SCRATCH}/prefix"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${output}")
endif()
foreach(tool launcher-publish launcher-devserver)
    if(NOT EXISTS "${SCRATCH}/prefix/bin/${tool}")
        message(FATAL_ERROR "${tool} was not installed")
    endif()
endforeach()
execute_process(COMMAND "${SCRATCH}/prefix/bin/launcher-publish" --help
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 60)
if(NOT status EQUAL 0 OR NOT output MATCHES "--target")
    message(FATAL_ERROR "the installed launcher-publish does not run: ${status} ${output}")
endif()
# The server runs until stopped: it only has to come up.
file(MAKE_DIRECTORY "${SCRATCH}/content")
execute_process(COMMAND "${SCRATCH}/prefix/bin/launcher-devserver" --port 0
                        --content "${SCRATCH}/content"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 5)
if(NOT output MATCHES "listening on http://127.0.0.1:")
    message(FATAL_ERROR "the installed launcher-devserver does not start: ${output} ${errors}")
endif()
if(NOT EXISTS "${SCRATCH}/prefix/share/doc/Launcher2/examples/nginx.conf")
    message(FATAL_ERROR "the nginx example was not installed")
endif()

execute_process(COMMAND cpack -G DEB -B "${SCRATCH}/package"
                WORKING_DIRECTORY "${BUILD_DIR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed: ${output}")
endif()
file(GLOB packages "${SCRATCH}/package/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one .deb, found: ${packages}")
endif()
execute_process(COMMAND dpkg-deb --contents ${packages} OUTPUT_VARIABLE contents
                RESULT_VARIABLE status)
execute_process(COMMAND dpkg-deb --field ${packages} Package Depends OUTPUT_VARIABLE fields)
foreach(expected "./usr/bin/launcher-publish" "./usr/bin/launcher-devserver"
                 "./usr/share/doc/Launcher2/examples/nginx.conf")
    string(FIND "${contents}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the package lacks ${expected}:\n${contents}")
    endif()
endforeach()
if(NOT fields MATCHES "Package: launcher-tools" OR NOT fields MATCHES "libqt5network5")
    message(FATAL_ERROR "unexpected package fields:\n${fields}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
