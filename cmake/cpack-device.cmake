# Read by cpack for the device package: Depends on the C library at the newest symbol version
# that upgrader needs (GLIBC_x.y in its dynamic symbols). When the signature check is built in,
# Recommends OpenSSL's libcrypto: the upgrader opens it only on a device with keys, and such a
# device without it refuses every image.
include(${CMAKE_CURRENT_LIST_DIR}/cpack-epoch.cmake)
execute_process(COMMAND "${CPACK_UPGRADER_OBJDUMP}" -T "${CPACK_UPGRADER_BINARY}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${CPACK_UPGRADER_BINARY}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" versions "${symbols}")
set(newest 0)
foreach(version IN LISTS versions)
  string(REPLACE "GLIBC_" "" version "${version}")
  if(version VERSION_GREATER newest)
    set(newest ${version})
  endif()
endforeach()
if(newest STREQUAL 0)
  message(FATAL_ERROR "${CPACK_UPGRADER_BINARY} uses no versioned C library symbol")
endif()
set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "libc6 (>= ${newest})")
if(symbols MATCHES "OPENSSL_")
  message(FATAL_ERROR "${CPACK_UPGRADER_BINARY} links libcrypto; it is to open it only with keys")
endif()
if(CPACK_UPGRADER_SIGNATURES)
  set(CPACK_DEBIAN_DEVICE_PACKAGE_RECOMMENDS "libssl3 (>= 3.0.0)")
endif()
