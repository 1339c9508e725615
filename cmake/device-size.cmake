# The device binary stays small (upgrader(8): under 52 KiB stripped). Each function and object
# in a section of its own, and the linker keeps only the sections the program reaches: the
# product's library also holds what only the host tool and the tests call.
if(CMAKE_CROSSCOMPILING)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections)
endif()
