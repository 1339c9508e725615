# Read by cpack (from the packages' project config files): the time stamp of every file and
# archive member of a package, SOURCE_DATE_EPOCH as cmake/source-date-epoch.cmake finds it
# (the last commit's time where it is not set), so two runs of cpack, or two builds of one
# commit, give the same .deb.
include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)
upgrader_source_date_epoch("${CPACK_UPGRADER_SOURCE_DIR}" epoch)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
