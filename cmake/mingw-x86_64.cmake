# 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64), for the tests under wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
