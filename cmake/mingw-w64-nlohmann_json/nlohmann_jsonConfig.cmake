# nlohmann-json3-dev for the cross build.  The package is header-only, but its
# own CMake files put /usr/include on the include path, where glibc's headers
# shadow mingw-w64's; this target's include folder holds the json headers only.
find_path(HALVO_NLOHMANN_JSON_ROOT nlohmann/json.hpp
  PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT HALVO_NLOHMANN_JSON_ROOT)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "no /usr/include/nlohmann/json.hpp: install nlohmann-json3-dev")
  return()
endif()

if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_halvo_json_include ${CMAKE_BINARY_DIR}/nlohmann_json-include)
  file(MAKE_DIRECTORY ${_halvo_json_include})
  file(CREATE_LINK ${HALVO_NLOHMANN_JSON_ROOT}/nlohmann ${_halvo_json_include}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_halvo_json_include})
  unset(_halvo_json_include)
endif()
