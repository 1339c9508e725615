# The kernel double: libc calls of the product are wrapped at link time
# (ld --wrap), so the flash, mount, log and shell code meets a simulated
# machine instead of the host's kernel. Included by the host tests and by the
# fuzz targets: each builds the double from KDOUBLE_SOURCES and links the
# executables that use it with KDOUBLE_LINK_OPTIONS.
set(KDOUBLE_WRAPPED
  open openat close read write lseek ioctl fopen mount umount stat fstat fstatat chmod system exit
  malloc calloc realloc strdup
  access sleep unlink rmdir unshare posix_spawnp waitpid syncfs fstatfs fstatvfs start_child
  dlopen dlsym dlerror)

file(GLOB KDOUBLE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)

set(KDOUBLE_LINK_OPTIONS)
foreach(sym IN LISTS KDOUBLE_WRAPPED)
  list(APPEND KDOUBLE_LINK_OPTIONS "LINKER:--wrap=${sym}")
endforeach()
