# Cross-building the Windows x64 program on Debian with mingw-w64 (posix
# thread model: the win32 model has no std::thread in GCC 12). Programs run
# through Wine. The cross-built libraries are looked up in the folder given by
# ZEDIREVE_WINDOWS_DEPS (default build/windows-deps/prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT ZEDIREVE_WINDOWS_DEPS)
  set(ZEDIREVE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix")
endif()
get_filename_component(ZEDIREVE_WINDOWS_DEPS "${ZEDIREVE_WINDOWS_DEPS}" ABSOLUTE)
set(ZEDIREVE_WINDOWS_DEPS "${ZEDIREVE_WINDOWS_DEPS}" CACHE PATH "Cross-built libraries for Windows")
# try_compile projects see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEDIREVE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${ZEDIREVE_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# One executable that imports only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
