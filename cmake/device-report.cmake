# Device builds print what goes onto the device: the stripped size of
# upgrader and the shared libraries it needs. The report runs on every build,
# last of all (after every other target of the build), so that its line closes
# the build's output instead of scrolling away in the middle of it.
add_custom_target(device-report ALL
  COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:upgrader> -DSTRIP=${CMAKE_STRIP}
          -DREADELF=${CMAKE_READELF} -P ${CMAKE_CURRENT_LIST_DIR}/device-report-run.cmake
  DEPENDS upgrader
  VERBATIM)

# upgrader_report_last(DIR): the report waits for the targets built by default
# in DIR and below.
function(upgrader_report_last dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(NOT target STREQUAL device-report AND NOT type STREQUAL INTERFACE_LIBRARY AND NOT excluded)
      add_dependencies(device-report ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    upgrader_report_last(${subdir})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL upgrader_report_last ${CMAKE_SOURCE_DIR})
