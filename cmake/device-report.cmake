# Device builds print what goes onto the device: the stripped size of
# upgrader and the shared libraries it needs.
add_custom_target(device-report ALL
  COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:upgrader> -DSTRIP=${CMAKE_STRIP}
          -DREADELF=${CMAKE_READELF} -P ${CMAKE_CURRENT_LIST_DIR}/device-report-run.cmake
  DEPENDS upgrader
  VERBATIM)
