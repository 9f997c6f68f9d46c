# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads) against the
# Windows SDK that scripts/windows builds: -DLAUNCHER_WINDOWS_SDK=<its folder>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects see it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_WINDOWS_SDK)
if(NOT LAUNCHER_WINDOWS_SDK)
    message(FATAL_ERROR "Set LAUNCHER_WINDOWS_SDK to the Windows SDK's folder (scripts/windows does)")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${LAUNCHER_WINDOWS_SDK}/qt
    ${LAUNCHER_WINDOWS_SDK}/openssl ${LAUNCHER_WINDOWS_SDK}/libdeflate)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: the C++ runtime and threads linked in, OpenSSL and zlib too.
set(OPENSSL_ROOT_DIR ${LAUNCHER_WINDOWS_SDK}/openssl)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a)
set(ZLIB_INCLUDE_DIR /usr/x86_64-w64-mingw32/include)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Players download the launcher with every release: no symbols in it.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Tests run under Wine (WINEPREFIX and friends come from scripts/windows).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
