# Cross-builds the tree for 64-bit Windows with mingw-w64 (POSIX thread model, so that
# std::thread and std::mutex work) and runs what it built under wine. The presets
# "windows" and "windows-test" (CMakePresets.json) use it:
#   cmake --preset windows && cmake --build --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LIRVO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LIRVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LIRVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LIRVO_MINGW_PREFIX}-windres)
set(CMAKE_AR ${LIRVO_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LIRVO_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${LIRVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthreads are linked in, so neither a user's machine nor
# wine needs the compiler's runtime DLLs beside ours.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Resource scripts are UTF-8: their texts reach the binary as written.
set(CMAKE_RC_FLAGS_INIT "-c 65001")

# A release is optimised at -O2, not -O3: GCC 12 at -O3 warns falsely (-Wrestrict) inside
# std::string, which warnings as errors would turn into a failed build. Set before the
# compiler's defaults, which then leave these alone.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a release build")
# Nor does a release carry symbols: the runtime libraries linked in statically bring
# their debug information, more than two thirds of the plug-in DLL's size, and under
# wine or on a user's machine there is no debugger to read it.
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE "-s" CACHE STRING "Link flags of a release build")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s" CACHE STRING "Link flags of a release build")

# Only the tests run what was built; the DLL and its zip build without wine.
find_program(LIRVO_WINE NAMES wine wine64)
if(LIRVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LIRVO_WINE})
endif()

# Libraries built for the target outside the tree (GoogleTest, which the Windows test
# stage cross-builds from Debian's sources) are found under this prefix.
if(DEFINED LIRVO_WINDOWS_DEPENDENCIES)
  list(APPEND CMAKE_FIND_ROOT_PATH ${LIRVO_WINDOWS_DEPENDENCIES})
endif()
# pkg-config must not offer the build machine's Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${LIRVO_MINGW_PREFIX}/lib/pkgconfig)
# Test lists are read from the test programs when ctest runs, under the test stage's own
# wine prefix, rather than when they are linked.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
