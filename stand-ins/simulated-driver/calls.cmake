# The table of the driver's calls (calls.hpp), with the list of the functions
# halvo.h declares that it is checked against as it compiles.  The list is
# made again whenever halvo.h changes: CMake configures anew first.  The
# simulated driver and the recording driver, which a real driver's tree
# builds too, are both made from it.
include_guard(GLOBAL)

cmake_path(SET _halvo_h NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../../include/halvo.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_halvo_h})
file(READ ${_halvo_h} _halvo_h_text)
# Without its comments, every "HalvoName(" in halvo.h is a function it declares
# (its callback type is "(*HalvoDeviceNotifyCallback)(").
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" _halvo_h_text "${_halvo_h_text}")
string(REGEX REPLACE "//[^\n]*" "" _halvo_h_text "${_halvo_h_text}")
string(REGEX MATCHALL "Halvo[A-Za-z0-9_]*[ \t\r\n]*\\(" _halvo_declared "${_halvo_h_text}")
set(HALVO_DECLARED_CALLS "")
foreach(declaration IN LISTS _halvo_declared)
  string(REGEX REPLACE "[ \t\r\n]*\\($" "" name "${declaration}")
  string(APPEND HALVO_DECLARED_CALLS " X(${name})")
endforeach()
if(HALVO_DECLARED_CALLS STREQUAL "")
  message(FATAL_ERROR "${_halvo_h} declares no function that calls.hpp could be checked against")
endif()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/declared_calls.hpp CONTENT
  "// Made by CMake from include/halvo.h: the functions it declares.\n#define HALVO_DECLARED_CALLS(X)@HALVO_DECLARED_CALLS@\n"
  @ONLY)
add_library(halvo-sim-calls INTERFACE)
target_include_directories(halvo-sim-calls INTERFACE ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(halvo-sim-calls INTERFACE halvo-interface)
