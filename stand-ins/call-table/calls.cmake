# The table of the driver's calls (calls.hpp) is checked as it compiles
# against two lists made here, each made again when its source changes
# (CMake configures anew first): the functions halvo.h declares, and the
# table of functions the documentation gives.  halvo_check_exports() holds a
# driver library's exports to the table once it is linked.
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

# halvo_documented_table(MARKER OUT [FILE_OUT]): the text between
# "<!-- halvo:MARKER -->" and "<!-- /halvo:MARKER -->" in the one document of
# the tree that holds it, wherever that document is.
function(halvo_documented_table marker out)
  cmake_path(SET _root NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../..")
  # The documents live at the top, in docs/ and beside the stand-ins; not
  # in the trees built inside the source tree.  Searched again only as CMake
  # configures: a table moves out of a document that is watched (below), and
  # a search at every build would make every build do work.
  file(GLOB _documents LIST_DIRECTORIES false "${_root}/*.md")
  file(GLOB_RECURSE _more LIST_DIRECTORIES false "${_root}/docs/*.md"
    "${_root}/stand-ins/*.md")
  list(APPEND _documents ${_more})
  set(_holders "")
  foreach(document IN LISTS _documents)
    file(READ "${document}" _text)
    string(FIND "${_text}" "<!-- halvo:${marker} -->" _begin)
    if(_begin GREATER_EQUAL 0)
      list(APPEND _holders "${document}")
      set(_held "${_text}")
      set(_held_begin ${_begin})
    endif()
  endforeach()
  list(LENGTH _holders _count)
  if(NOT _count EQUAL 1)
    message(FATAL_ERROR "The table marked <!-- halvo:${marker} --> must be in one document of "
      "the tree; it is in ${_count}: ${_holders}")
  endif()
  string(FIND "${_held}" "<!-- /halvo:${marker} -->" _end)
  if(_end LESS _held_begin)
    message(FATAL_ERROR "${_holders}: <!-- halvo:${marker} --> has no <!-- /halvo:${marker} --> after it")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_holders})
  math(EXPR _length "${_end} - ${_held_begin}")
  string(SUBSTRING "${_held}" ${_held_begin} ${_length} _table)
  set(${out} "${_table}" PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} "${_holders}" PARENT_SCOPE)
  endif()
endfunction()

# The documented functions, each with its parameters' names: calls.hpp holds
# its rows to them.
halvo_documented_table(calls _halvo_calls_table _halvo_calls_document)
string(REGEX MATCHALL "\n\\| `Halvo[A-Za-z0-9_]*\\([^)]*\\)`" _halvo_documented "${_halvo_calls_table}")
set(HALVO_DOCUMENTED_CALLS "")
foreach(row IN LISTS _halvo_documented)
  string(REGEX REPLACE "^\n\\| `(Halvo[A-Za-z0-9_]*)\\(([^)]*)\\)`$" "X(\\1, \"\\2\")" row "${row}")
  string(APPEND HALVO_DOCUMENTED_CALLS " ${row}")
endforeach()
if(HALVO_DOCUMENTED_CALLS STREQUAL "")
  message(FATAL_ERROR "${_halvo_calls_document}: the table of functions lists none as "
    "| `HalvoName(parameter, ...)` | ...")
endif()
file(RELATIVE_PATH _halvo_calls_document "${CMAKE_CURRENT_LIST_DIR}/../.." "${_halvo_calls_document}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/documented_calls.hpp CONTENT
  "// Made by CMake from the table of functions in @_halvo_calls_document@.\n#define HALVO_CALLS_DOCUMENT \"@_halvo_calls_document@\"\n#define HALVO_DOCUMENTED_CALLS(X)@HALVO_DOCUMENTED_CALLS@\n"
  @ONLY)

# The names of the table's rows, as the exports' check compares them.
file(READ ${CMAKE_CURRENT_LIST_DIR}/calls.hpp _halvo_calls_hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/calls.hpp)
string(REGEX MATCHALL "[ (]X\\((Halvo[A-Za-z0-9_]*)," _halvo_rows "${_halvo_calls_hpp}")
list(TRANSFORM _halvo_rows REPLACE "^[ (]X\\((Halvo[A-Za-z0-9_]*),$" "\\1")
set(HALVO_CALL_NAMES ${_halvo_rows} CACHE INTERNAL "The driver functions of calls.hpp's table")

# halvo_check_exports(TARGET): once TARGET (a driver library) is linked, the
# functions it exports must be the table's, neither more nor fewer; the
# build fails naming each one that differs.
function(halvo_check_exports target)
  if(WIN32)
    set(_lister ${CMAKE_OBJDUMP})
  else()
    set(_lister ${CMAKE_NM})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DLISTER=${_lister} -DWINDOWS=${WIN32}
      -DLIBRARY=$<TARGET_FILE:${target}> "-DCALLS=${HALVO_CALL_NAMES}"
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_exports.cmake
    COMMENT "Checking the exports of ${target} against the table of calls"
    VERBATIM)
endfunction()
