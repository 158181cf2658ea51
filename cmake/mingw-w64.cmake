# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the POSIX threads flavour, for
# std::thread). Libraries are looked up only in the MinGW sysroot and in the prefix
# scripts/windows-deps fills (TULVEX_MINGW_PREFIX).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TULVEX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the prefix's .pc files only, never the build machine's. (CMake reads this
# file again for its own test builds, without the prefix: the first setting stands.)
if(TULVEX_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR}
    "${TULVEX_MINGW_PREFIX}/lib/pkgconfig:${TULVEX_MINGW_PREFIX}/share/pkgconfig")
endif()
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Static C and C++ runtimes: the programs run without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
