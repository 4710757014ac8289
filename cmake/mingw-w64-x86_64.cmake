# Cross-compiling for 64-bit Windows with Debian's mingw-w64, tests run under
# Wine. The -posix compilers are the ones whose C++ library has std::thread
# and std::mutex. Everything is linked statically, so a test program or the
# application is one .exe that needs no DLL from the build machine.
#
# The Windows libraries (scripts/build-windows-deps.sh) live in a prefix of
# their own: pass it as VELMORA_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(velmora_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${velmora_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${velmora_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${velmora_mingw_triple}-windres)
set(CMAKE_AR ${velmora_mingw_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${velmora_mingw_triple}-ranlib CACHE FILEPATH "")

find_program(VELMORA_WINE wine)
if(VELMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_WINE})
endif()

# Try-compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${velmora_mingw_triple})
if(VELMORA_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VELMORA_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the Windows .pc files, and with the private
# dependencies of static libraries (libcurl needs ws2_32, crypt32, ...).
set(ENV{PKG_CONFIG_LIBDIR}
    "${VELMORA_MINGW_PREFIX}/lib/pkgconfig:/usr/${velmora_mingw_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
