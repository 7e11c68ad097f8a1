# Cross build for 32-bit Windows with mingw-w64 (posix threads).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(WIDL_FLAGS --win32)
set(WINE_STDOLE2 /usr/lib/i386-linux-gnu/wine/i386-windows/stdole2.tlb)
