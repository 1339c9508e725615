# The device: 32-bit ARM, hard float, glibc (Debian's arm-linux-gnueabihf cross compiler).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The C library from the cross toolchain; libcrypto (headers and link library) from the
# device's sysroot: by default the device's armhf packages that scripts/install-deps (through
# lab/install-deps) unpacks into lab/cache/root, never installed on the host; or a sysroot
# of one's own (-DUPGRADER_ARMHF_SYSROOT=DIR, with usr/include/openssl and libcrypto in it).
get_filename_component(upgrader_armhf_default ${CMAKE_CURRENT_LIST_DIR}/../lab/cache/root ABSOLUTE)
set(UPGRADER_ARMHF_SYSROOT ${upgrader_armhf_default} CACHE PATH
    "The device's sysroot the armhf build finds libcrypto in (default: the packages scripts/install-deps unpacks)")
# The checks CMake compiles read this file again: they get the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPGRADER_ARMHF_SYSROOT)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf ${UPGRADER_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# 64-bit file offsets: partitions are addressed with off_t, and the device's
# off_t is 32 bits wide otherwise.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# The device has libc and the modem's QMI libraries, no C++ runtime: link
# libstdc++ and libgcc into each binary, and keep only libraries really used.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc -Wl,--as-needed")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc -Wl,--as-needed")
