# The time the build stands for, in seconds since 1970 (SOURCE_DATE_EPOCH): the value of
# SOURCE_DATE_EPOCH where it is set; else the time of the last commit, so that two builds of
# one commit on two days give the same files; in a tree without git history, the date of
# packaging/changelog's latest entry. The manual pages are dated with it, and every file and
# archive member of the packages gets it (cmake/cpack-epoch.cmake).
#
# Included: upgrader_source_date_epoch(SOURCE_DIR VARIABLE) sets VARIABLE.
# As a script (cmake -DSOURCE_DIR=... -DOUTPUT=FILE -P source-date-epoch.cmake): writes the
# value to FILE, leaving FILE as it is when it holds the value already (what is made from it
# is then not made again).
function(upgrader_source_date_epoch source_dir variable)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${variable} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND git -C "${source_dir}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS "${source_dir}/packaging/changelog" trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
    execute_process(COMMAND date -u -d "${date}" +%s OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no date for the build: no SOURCE_DATE_EPOCH, no git history and no "
                          "date in packaging/changelog's latest entry")
    endif()
  endif()
  set(${variable} "${epoch}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED OUTPUT)
  upgrader_source_date_epoch("${SOURCE_DIR}" epoch)
  set(old "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
  endif()
  if(NOT old STREQUAL "${epoch}\n")
    file(WRITE "${OUTPUT}" "${epoch}\n")
  endif()
endif()
