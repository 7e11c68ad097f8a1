# Cross build for 64-bit Windows with mingw-w64 (posix threads).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(WIDL_FLAGS --win64)
set(WINE_STDOLE2 /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/stdole2.tlb)
