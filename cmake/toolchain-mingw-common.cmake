# What the 32-bit and the 64-bit Windows toolchains share; each sets
# PELORIN_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then includes this file.
set(CMAKE_SYSTEM_NAME Windows)
# libzmq derives _WIN32_WINNT from this: Windows 7, the oldest system the
# terminal still runs on.
if(NOT CMAKE_SYSTEM_VERSION)
  set(CMAKE_SYSTEM_VERSION 6.1)
endif()

set(CMAKE_C_COMPILER ${PELORIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELORIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELORIN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PELORIN_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${PELORIN_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${PELORIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine when ctest starts them: under the loader
# the toolchain names in PELORIN_WINE_LOADER, or else under wine.
if(PELORIN_WINE_LOADER AND EXISTS ${PELORIN_WINE_LOADER})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIN_WINE_LOADER})
else()
  find_program(PELORIN_WINE wine)
  if(PELORIN_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIN_WINE})
  endif()
endif()

# Every program of this build is one self-contained file: the C and C++
# runtimes and winpthreads are linked in, so nothing has to sit beside an
# .exe under Wine or on Windows.
#
# The same bytes from every build (scripts/release.sh): the PE header gets
# no link time, and no build folder's path goes into a file. libzmq's
# asserts record __FILE__, and libzmq is built with this toolchain in a
# temporary folder, so its sources and build tree are named by fixed short
# names. GCC takes the last matching map first, so a build tree inside the
# source tree is named "build".
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=src -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# A release build drops the symbols of the static runtimes as well: the
# DLL shrinks to about half.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT -s)
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT -s)
