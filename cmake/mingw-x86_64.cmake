# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
# The -posix compilers: the "win32" thread model lacks std::mutex and friends.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(VEM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VEM_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VEM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
