# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686-posix).
# The posix thread model is named explicitly: its C++ runtime has the
# std::thread and std::mutex that libzmq and the tests use, which the win32
# model of this compiler lacks.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PELORIN_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
