# Optimised builds are hardened as Debian hardens its packages: the C library's
# checked variants of the string and memory calls (_FORTIFY_SOURCE, which needs
# the optimiser; the sanitizers check those calls their own way), and for the host
# tool every symbol bound at start-up (-z now, with the linker's default relro).
# The device binary binds lazily: its QMI libraries are the vendor's and differ
# from one firmware to the next, and a function missing from one of them only
# fails the command that calls it, not every command at start-up.
# Flags that name _FORTIFY_SOURCE themselves (a distribution's, -D_FORTIFY_SOURCE=3 or -U)
# decide alone: a second definition would clash with theirs ("redefined").
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel|RelWithDebInfo)$" AND NOT UPGRADER_SANITIZE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" upgrader_build_type)
  set(upgrader_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS_${upgrader_build_type}}"
                     "${CMAKE_CXX_FLAGS_${upgrader_build_type}}")
  if(NOT upgrader_flags MATCHES "_FORTIFY_SOURCE")
    add_compile_options(-D_FORTIFY_SOURCE=2)
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    add_link_options(LINKER:-z,now)
  endif()
endif()
