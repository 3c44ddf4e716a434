# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); what it builds runs under qemu-aarch64 with the
# cross sysroot (qemu-user-static). scripts/test-aarch64.sh builds and tests with it.
# More roots to search (GoogleTest built for the target, the header-only
# packages) come in as -DCMAKE_FIND_ROOT_PATH=...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VEM_CROSS_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VEM_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${VEM_CROSS_PREFIX}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/${VEM_CROSS_PREFIX})

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VEM_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
