# The device: 32-bit ARM, hard float, glibc (Debian's arm-linux-gnueabihf cross compiler).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The C library from the cross toolchain; libcrypto (headers and link library) from the
# device's armhf packages that lab/install-deps unpacks, never installed on the host.
get_filename_component(UPGRADER_ARMHF_PACKAGES ${CMAKE_CURRENT_LIST_DIR}/../lab/cache/root ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf ${UPGRADER_ARMHF_PACKAGES})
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
