# The device binary is the same byte for byte wherever the tree is built: the
# source and build folders are mapped to fixed names in everything the compiler
# records (file names, debug information), and the binaries are linked with
# their install RPATH (none), so no build folder reaches their dynamic section.
# Nothing runs the cross-built binaries from their build folder; they reach the
# device installed. scripts/check-reproducible builds the device binary in two
# folders and compares the stripped files.
if(CMAKE_CROSSCOMPILING)
  # The later map wins where both match: the build folder may lie in the source folder.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
endif()
