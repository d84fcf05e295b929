# libcli11-dev for the cross build, as mingw-w64-nlohmann_json does for
# nlohmann-json: header-only, but its own CMake files would put /usr/include
# on the include path, where glibc's headers shadow mingw-w64's.
find_path(HALVO_CLI11_ROOT CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT HALVO_CLI11_ROOT)
  set(CLI11_FOUND FALSE)
  set(CLI11_NOT_FOUND_MESSAGE "no /usr/include/CLI/CLI.hpp: install libcli11-dev")
  return()
endif()

if(NOT TARGET CLI11::CLI11)
  set(_halvo_cli11_include ${CMAKE_BINARY_DIR}/CLI11-include)
  file(MAKE_DIRECTORY ${_halvo_cli11_include})
  file(CREATE_LINK ${HALVO_CLI11_ROOT}/CLI ${_halvo_cli11_include}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_halvo_cli11_include})
  unset(_halvo_cli11_include)
endif()
