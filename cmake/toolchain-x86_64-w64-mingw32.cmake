# Cross build for 64-bit Windows (x86-64) with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix), for the 64-bit terminal. Everything but the
# triple and the processor is shared with the 32-bit toolchain.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(PELORIN_MINGW_TRIPLE x86_64-w64-mingw32)
# Test programs run under the 64-bit loader itself: /usr/bin/wine would
# start them as processes of their own behind a stand-by, which is all that
# a ctest timeout could then end.
set(PELORIN_WINE_LOADER /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
