# Debian packages, made with CPack (cpack -G DEB in a build folder):
# - the device build: upgrader_<version>_armhf.deb, the device binary and upgrader(8), nothing
#   else: the QMI stand-ins, the modem emulator, the contract tests and the lab stay out;
# - beside it: upgrader-mender_<version>_all.deb, the Mender update module and its README;
#   upgrader-swupdate_<version>_all.deb, the SWUpdate handler, its README and examples;
# - a host build: upgrader-tool_<version>_<arch>.deb, the host tool and upgrader-tool(1).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME upgrader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "upgrader maintainers <maintainers@upgrader.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# For the packages' time stamps (cmake/cpack-epoch.cmake).
set(CPACK_UPGRADER_SOURCE_DIR ${PROJECT_SOURCE_DIR})

# What Debian's policy asks of every package in /usr/share/doc/<package>/: the copyright
# file, machine-readable (packaging/copyright; the tool's adds the header-only libraries
# compiled into it, packaging/copyright-tool), and the changelog of a native package,
# changelog.gz, compressed as far as gzip goes and without a time stamp.
set(UPGRADER_PACKAGING ${CMAKE_CURRENT_LIST_DIR}/../packaging)
file(STRINGS ${UPGRADER_PACKAGING}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^upgrader \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${latest}\"; version ${PROJECT_VERSION} "
                      "needs its entry at the top")
endif()
find_program(GZIP gzip REQUIRED)
set(UPGRADER_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${UPGRADER_CHANGELOG}
  COMMAND sh -c "'${GZIP}' -9 -n -c '${UPGRADER_PACKAGING}/changelog' >'${UPGRADER_CHANGELOG}'"
  DEPENDS ${UPGRADER_PACKAGING}/changelog
  VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${UPGRADER_CHANGELOG})
set(UPGRADER_COPYRIGHT ${UPGRADER_PACKAGING}/copyright)
if(NOT CMAKE_CROSSCOMPILING)
  file(READ ${UPGRADER_PACKAGING}/copyright common)
  file(READ ${UPGRADER_PACKAGING}/copyright-tool embedded)
  set(UPGRADER_COPYRIGHT ${CMAKE_BINARY_DIR}/packaging/copyright)
  file(GENERATE OUTPUT ${UPGRADER_COPYRIGHT} CONTENT "${common}\n${embedded}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${UPGRADER_PACKAGING}/copyright ${UPGRADER_PACKAGING}/copyright-tool)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UPGRADER_PACKAGING}/changelog)

if(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL device)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME upgrader)
  set(CPACK_DEBIAN_DEVICE_FILE_NAME upgrader_${PROJECT_VERSION}_armhf.deb)
  set(CPACK_DEBIAN_DEVICE_DESCRIPTION
    "firmware upgrade tool for NAND devices with a QMI modem\n"
    "upgrader flashes a firmware image from standard input into the MTD partition\n"
    "firmware, saves the modem's NV items into the partition fota, sets the FOTA\n"
    "cookie in scrub, unpacks the image's payloads, restores the NV items and shows\n"
    "the result on the display. It also needs the QMI client libraries libqmi.so.1,\n"
    "libqmiservices.so.1 and libqcci_legacy.so.1, which are the platform's: the\n"
    "device's firmware provides them, no Debian package does.")
  if(UPGRADER_SIGNATURES)
    list(APPEND CPACK_DEBIAN_DEVICE_DESCRIPTION
      " A device with signing\n"
      "keys in /etc/upgrader/keys also needs OpenSSL's libcrypto, which the upgrader\n"
      "then opens.")
  endif()
  string(REPLACE ";" "" CPACK_DEBIAN_DEVICE_DESCRIPTION "${CPACK_DEBIAN_DEVICE_DESCRIPTION}")
  # The C library is the dependency a package can name (libcrypto, which the signature check
  # opens on a device with keys, is recommended); the C library's version is the newest symbol
  # version the binary uses, read at packaging time.
  set(CPACK_UPGRADER_BINARY ${CMAKE_BINARY_DIR}/upgrader)
  set(CPACK_UPGRADER_SIGNATURES ${UPGRADER_SIGNATURES})
  set(CPACK_UPGRADER_OBJDUMP ${CMAKE_OBJDUMP})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-device.cmake)
  # The package's own files: in the package, not in a plain install.
  install(FILES ${UPGRADER_COPYRIGHT} ${UPGRADER_CHANGELOG} DESTINATION share/doc/upgrader
          COMPONENT device EXCLUDE_FROM_ALL)
  # lintian's overrides, each with its reason, where lintian reads them in an installed package.
  install(FILES ${UPGRADER_PACKAGING}/lintian/upgrader DESTINATION share/lintian/overrides
          COMPONENT device EXCLUDE_FROM_ALL)
  # The hand-over every OTA client's integration shares (integrations/common), sourced by the
  # Mender update module and the SWUpdate handler's shell side.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/../integrations/common/upgrader-handover.sh
          DESTINATION share/upgrader COMPONENT device EXCLUDE_FROM_ALL)
  # The Mender update module, a package of its own (only devices that Mender updates want it):
  # a shell script, so for every architecture, tied to the device package of its version.
  list(APPEND CPACK_COMPONENTS_ALL mender-module)
  set(CPACK_DEBIAN_MENDER-MODULE_PACKAGE_NAME upgrader-mender)
  set(CPACK_DEBIAN_MENDER-MODULE_FILE_NAME upgrader-mender_${PROJECT_VERSION}_all.deb)
  set(CPACK_DEBIAN_MENDER-MODULE_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_MENDER-MODULE_PACKAGE_DEPENDS "upgrader (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_MENDER-MODULE_PACKAGE_ENHANCES mender-client)
  set(CPACK_DEBIAN_MENDER-MODULE_DESCRIPTION
    "Mender update module for upgrader's firmware images
"
    "The update module of type upgrader lets mender-client install artifacts that
"
    "carry an upgrader firmware image: it flashes the image while the client
"
    "downloads it, arms the device's update mode only once the client has accepted
"
    "the artifact, asks for a reboot and commits only once the update mode has
"
    "taken the image.")
  string(REPLACE ";" "" CPACK_DEBIAN_MENDER-MODULE_DESCRIPTION
         "${CPACK_DEBIAN_MENDER-MODULE_DESCRIPTION}")
  install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/../integrations/mender/upgrader
          DESTINATION share/mender/modules/v3 COMPONENT mender-module EXCLUDE_FROM_ALL)
  install(FILES ${UPGRADER_COPYRIGHT} ${UPGRADER_CHANGELOG}
                ${CMAKE_CURRENT_LIST_DIR}/../integrations/mender/README.md
          DESTINATION share/doc/upgrader-mender COMPONENT mender-module EXCLUDE_FROM_ALL)
  # The SWUpdate handler, a package of its own as the Mender module: the Lua handler, its
  # shell side, and the examples of the hardware revision and the daemon's arguments.
  list(APPEND CPACK_COMPONENTS_ALL swupdate-handler)
  set(CPACK_DEBIAN_SWUPDATE-HANDLER_PACKAGE_NAME upgrader-swupdate)
  set(CPACK_DEBIAN_SWUPDATE-HANDLER_FILE_NAME upgrader-swupdate_${PROJECT_VERSION}_all.deb)
  set(CPACK_DEBIAN_SWUPDATE-HANDLER_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_SWUPDATE-HANDLER_PACKAGE_DEPENDS "upgrader (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_SWUPDATE-HANDLER_PACKAGE_ENHANCES swupdate)
  set(CPACK_DEBIAN_SWUPDATE-HANDLER_DESCRIPTION
    "SWUpdate handler for upgrader's firmware images\n"
    "The Lua handler of type upgrader lets SWUpdate install updates (.swu) that\n"
    "carry an upgrader firmware image: it flashes the image while SWUpdate reads\n"
    "the update, and arms the device's update mode only in the update's last step,\n"
    "once SWUpdate has checked the whole update.")
  string(REPLACE ";" "" CPACK_DEBIAN_SWUPDATE-HANDLER_DESCRIPTION
         "${CPACK_DEBIAN_SWUPDATE-HANDLER_DESCRIPTION}")
  set(swupdate_dir ${CMAKE_CURRENT_LIST_DIR}/../integrations/swupdate)
  install(FILES ${swupdate_dir}/upgrader_swupdate.lua ${swupdate_dir}/swupdate_handlers.lua
          DESTINATION share/lua/5.3 COMPONENT swupdate-handler EXCLUDE_FROM_ALL)
  install(PROGRAMS ${swupdate_dir}/upgrader-swupdate DESTINATION libexec/upgrader-swupdate
          COMPONENT swupdate-handler EXCLUDE_FROM_ALL)
  install(FILES ${UPGRADER_COPYRIGHT} ${UPGRADER_CHANGELOG} ${swupdate_dir}/README.md
          DESTINATION share/doc/upgrader-swupdate COMPONENT swupdate-handler EXCLUDE_FROM_ALL)
  install(FILES ${swupdate_dir}/examples/hwrevision ${swupdate_dir}/examples/upgrader.conf
                ${swupdate_dir}/make-swu
          DESTINATION share/doc/upgrader-swupdate/examples COMPONENT swupdate-handler EXCLUDE_FROM_ALL)
else()
  set(CPACK_COMPONENTS_ALL tool)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME upgrader-tool)
  set(CPACK_DEBIAN_TOOL_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "host tool for the firmware images of upgrader\n"
    "upgrader-tool builds firmware images for upgrader (packing folders as\n"
    "reproducible gzip tar payloads), inspects and verifies images and raw dumps of\n"
    "the partition firmware, decodes and encodes NV backup streams, and renders the\n"
    "device's display pictures as PNG.")
  string(REPLACE ";" "" CPACK_DEBIAN_TOOL_DESCRIPTION "${CPACK_DEBIAN_TOOL_DESCRIPTION}")
  install(FILES ${UPGRADER_COPYRIGHT} ${UPGRADER_CHANGELOG} DESTINATION share/doc/upgrader-tool
          COMPONENT tool EXCLUDE_FROM_ALL)
  install(FILES ${UPGRADER_PACKAGING}/lintian/upgrader-tool DESTINATION share/lintian/overrides
          COMPONENT tool EXCLUDE_FROM_ALL)
  # The package is made from an optimised build (the release preset), never a Debug one.
  set(CPACK_UPGRADER_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-tool.cmake)
endif()

include(CPack)
