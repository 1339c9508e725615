# Read by cpack for the host tool's package: it is made from an optimised build only.
include(${CMAKE_CURRENT_LIST_DIR}/cpack-epoch.cmake)
if(NOT CPACK_UPGRADER_BUILD_TYPE MATCHES "^(Release|MinSizeRel|RelWithDebInfo)$")
  message(FATAL_ERROR "upgrader-tool's package comes from an optimised build, this one is "
                      "\"${CPACK_UPGRADER_BUILD_TYPE}\": cmake --preset release && "
                      "cmake --build --preset release && (cd build/release && cpack -G DEB)")
endif()
