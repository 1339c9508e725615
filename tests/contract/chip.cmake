# The lab's chip (lab/chip.env, its one definition) as the header lab_chip.h
# for the contract cases: made at configure time by lab/chip-header, and
# made again when either changes. Sets LAB_CHIP_INCLUDE_DIR.
set(lab_chip_env ${PROJECT_SOURCE_DIR}/lab/chip.env)
set(lab_chip_header ${PROJECT_SOURCE_DIR}/lab/chip-header)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lab_chip_env} ${lab_chip_header})
execute_process(COMMAND sh ${lab_chip_header} ${lab_chip_env} OUTPUT_VARIABLE lab_chip
                RESULT_VARIABLE lab_chip_status)
if(NOT lab_chip_status EQUAL 0)
  message(FATAL_ERROR "lab/chip-header failed on lab/chip.env")
endif()
set(LAB_CHIP_INCLUDE_DIR ${PROJECT_BINARY_DIR}/lab-chip)
file(CONFIGURE OUTPUT ${LAB_CHIP_INCLUDE_DIR}/lab_chip.h CONTENT "${lab_chip}" @ONLY)
