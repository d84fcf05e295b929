# What `cmake --install` puts where (GNUInstallDirs, under the prefix):
#
#   bin/                            sample-stream, hotplug-watch, halvo-sim,
#                                   halvo-record; on Windows also
#                                   libhalvo.dll, beside them
#   lib/                            libhalvo.so (on Windows the import library
#                                   libhalvo.dll.a); cmake/halvo/ for
#                                   find_package(halvo), pkgconfig/halvo.pc
#   lib/halvo-record/               the recording libhalvo.so, in a folder of
#                                   its own that no program looks in (on
#                                   Windows bin/halvo-record/libhalvo.dll)
#   include/                        halvo.h
#   share/doc/halvo-examples/       every document (cmake/documents.cmake) and
#                                   the examples' sources, at their places in
#                                   the tree
#   share/man/man1/                 the commands' manual pages
#   share/halvo-examples/scenarios/ the ready-made scenarios
#
# and the packages CPack makes of it: a ZIP of a Windows build, to unzip and
# run; a TGZ and a DEB of a Linux build.  A real driver's tree installs the
# programs alone: the driver, its header and its packages belong to the
# driver's own installation, which the programs then use.

# A contact of the form Debian wants, naming no one: the reserved .invalid
# domain reaches nobody.  A package built to be passed on names its own.
set(HALVO_PACKAGE_MAINTAINER "The Halvo driver examples authors <authors@halvo-examples.invalid>"
    CACHE STRING "The DEB's Maintainer field, Name <address>")
# A tree configured before keeps the old default, which had no address.
if(HALVO_PACKAGE_MAINTAINER STREQUAL "The Halvo driver examples authors")
  unset(HALVO_PACKAGE_MAINTAINER CACHE)
  set(HALVO_PACKAGE_MAINTAINER "The Halvo driver examples authors <authors@halvo-examples.invalid>"
      CACHE STRING "The DEB's Maintainer field, Name <address>")
endif()

# The components: a Windows ZIP takes the first three, the Linux packages all.
#   programs       the programs and libhalvo, whatever runs
#   documentation  every document (cmake/documents.cmake), LICENSE, CHANGELOG
#                  (CRLF on Windows), the manual pages
#   scenarios      the ready-made scenarios
#   development    header, import library, CMake package, pkg-config file
#   examples       the examples' sources, to read beside the documents
set(_halvo_docs ${CMAKE_INSTALL_DOCDIR})
set(_halvo_scenarios ${PROJECT_SOURCE_DIR}/stand-ins/simulated-driver/scenarios)

set(_halvo_programs sample-stream hotplug-watch)
if(TARGET halvo-sim)
  list(APPEND _halvo_programs halvo-sim)
  # The version of the tree, from project() alone: `halvo-sim --version`.
  target_compile_definitions(halvo-sim PRIVATE HALVO_VERSION="${PROJECT_VERSION}")
endif()
# halvo-record beside halvo-sim.  A real driver's tree installs the programs
# alone and runs halvo-record from bin/.
target_compile_definitions(halvo-record PRIVATE HALVO_VERSION="${PROJECT_VERSION}")
if(TARGET halvo-sim)
  list(APPEND _halvo_programs halvo-record)
endif()
if(TARGET halvo-session)
  list(APPEND _halvo_programs halvo-session)
  target_compile_definitions(halvo-session PRIVATE HALVO_VERSION="${PROJECT_VERSION}")
endif()
install(TARGETS ${_halvo_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
# Built with the run path they are installed with (see HALVO_BIN_DIR), which
# is then left as it is; halvo-sim and halvo-record link only the system's
# libraries.
set_target_properties(${_halvo_programs} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
foreach(tool halvo-sim halvo-record halvo-session)
  if(tool IN_LIST _halvo_programs)
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "")
  endif()
endforeach()
# The recording driver where halvo-record looks for it, as in the build; it
# loads the real driver by its path and needs no run path.
if(TARGET halvo-sim AND WIN32)
  install(TARGETS halvo-recording RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}/halvo-record
    COMPONENT programs)
elseif(TARGET halvo-sim)
  set_target_properties(halvo-recording PROPERTIES INSTALL_RPATH "" BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS halvo-recording LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/halvo-record
    COMPONENT programs)
endif()

if(HALVO_DRIVER_LIBRARY)
  return()
endif()

# A Visual Studio build's programs need its C++ runtime, which a Windows
# machine may lack: its DLLs beside them (mingw-w64 links its runtime in).
if(MSVC)
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_COMPONENT programs)
  include(InstallRequiredSystemLibraries)
endif()

# The simulated driver, as a person's own program links it: find_package(halvo)
# gives halvo::halvo, pkg-config --cflags --libs halvo the same; a real
# driver's libhalvo takes its place at run time by its name.
set_target_properties(halvo-interface PROPERTIES EXPORT_NAME interface)
# It needs no run path: it links only the system's libraries.
set_target_properties(halvo PROPERTIES INSTALL_RPATH "" BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS halvo halvo-interface EXPORT halvo-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programs
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/halvo.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

include(CMakePackageConfigHelpers)
set(_halvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/halvo)
install(EXPORT halvo-targets NAMESPACE halvo:: FILE halvo-targets.cmake
  DESTINATION ${_halvo_cmake_dir} COMPONENT development)
file(WRITE ${PROJECT_BINARY_DIR}/package/halvo-config.cmake
  "# find_package(halvo): the simulated libhalvo as halvo::halvo.\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/halvo-targets.cmake\")\n")
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/halvo-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/halvo-config.cmake
  ${PROJECT_BINARY_DIR}/package/halvo-config-version.cmake
  DESTINATION ${_halvo_cmake_dir} COMPONENT development)

# Found through the file's own place, so that an unpacked TGZ works where it is.
file(RELATIVE_PATH HALVO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" HALVO_PC_TO_PREFIX "${HALVO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/halvo.pc.in ${PROJECT_BINARY_DIR}/package/halvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/halvo.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The documents, at their places in the tree, so that the links between them hold.
# On Windows with CRLF line ends and LICENSE as LICENSE.txt, for Notepad and
# a double click: converted as they are installed, so that a package always
# has the tree's own.
foreach(document IN LISTS HALVO_DOCUMENTS)
  get_filename_component(folder ${document} DIRECTORY)
  set(source ${PROJECT_SOURCE_DIR}/${document})
  if(NOT WIN32)
    install(FILES ${source} DESTINATION ${_halvo_docs}/${folder} COMPONENT documentation)
    continue()
  endif()
  set(destination ${_halvo_docs}/${document})
  if(document STREQUAL "LICENSE")
    string(APPEND destination .txt)
  endif()
  set(crlf_script ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake)
  string(CONFIGURE [[
set(INPUT "@source@")
set(OUTPUT "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@destination@")
message(STATUS "Installing: ${OUTPUT} (CRLF line ends)")
include("@crlf_script@")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${OUTPUT}")
]] convert @ONLY)
  install(CODE "${convert}" COMPONENT documentation)
endforeach()

foreach(source include/halvo.h common/stop_request.hpp common/stop_request.cpp
               sample-stream/main.cpp hotplug-watch/main.cpp)
  get_filename_component(folder ${source} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${source} DESTINATION ${_halvo_docs}/${folder}
    COMPONENT examples)
endforeach()

if(EXISTS ${_halvo_scenarios})
  install(DIRECTORY ${_halvo_scenarios}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/halvo-examples/scenarios
    COMPONENT scenarios FILES_MATCHING PATTERN "*.json")
endif()

# The manual pages of the Linux commands, one line a command below: NAME
# alone for a page written by hand in docs/man/NAME.1; NAME=SUMMARY for one
# help2man makes from the command's --help, with docs/man/NAME.h2m's
# sections if there is one.  A command this tree does not build has none.
# Compressed, as Debian keeps them.
set(_halvo_manual_pages
  "sample-stream"
  "hotplug-watch"
  "halvo-sim=change the simulated Halvo driver's shared bench"
  "halvo-record=run a program with its Halvo driver's calls recorded, for the simulated driver to replay"
  "halvo-session=look inside a recorded Halvo driver session")
if(NOT WIN32)
  find_program(HALVO_GZIP gzip REQUIRED)
  if(HALVO_BUILD_TESTS)
    find_program(HALVO_HELP2MAN help2man REQUIRED)
  else()
    find_program(HALVO_HELP2MAN help2man)
  endif()
  set(_halvo_man ${PROJECT_BINARY_DIR}/man)
  set(_halvo_man_sources ${PROJECT_SOURCE_DIR}/docs/man)
  set(_halvo_man_script ${CMAKE_CURRENT_LIST_DIR}/manual-page.cmake)
  set(_halvo_pages "")
  foreach(page IN LISTS _halvo_manual_pages)
    string(REGEX REPLACE "=.*" "" name "${page}")
    if(NOT TARGET ${name} OR NOT name IN_LIST _halvo_programs)
      continue()
    endif()
    set(output ${_halvo_man}/${name}.1)
    if(NOT page MATCHES "=")
      add_custom_command(OUTPUT ${output}.gz
        COMMAND ${CMAKE_COMMAND} -DPAGE=${_halvo_man_sources}/${name}.1
          -DVERSION=${PROJECT_VERSION} -DOUTPUT=${output} -P ${_halvo_man_script}
        COMMAND ${HALVO_GZIP} -9nf ${output}
        DEPENDS ${_halvo_man_sources}/${name}.1 ${_halvo_man_script}
        COMMENT "Making ${name}'s manual page"
        VERBATIM)
    elseif(NOT HALVO_HELP2MAN)
      message(STATUS "No help2man: ${name} is installed without its manual page")
      continue()
    else()
      string(REGEX REPLACE "^[^=]*=" "" summary "${page}")
      set(include "")
      if(EXISTS ${_halvo_man_sources}/${name}.h2m)
        set(include ${_halvo_man_sources}/${name}.h2m)
      endif()
      add_custom_command(OUTPUT ${output}.gz
        COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${name}> "-DSUMMARY=${summary}"
          -DHELP2MAN=${HALVO_HELP2MAN} -DINCLUDE=${include} -DOUTPUT=${output}
          -P ${_halvo_man_script}
        COMMAND ${HALVO_GZIP} -9nf ${output}
        DEPENDS ${name} ${include} ${_halvo_man_script}
        COMMENT "Making ${name}'s manual page from its --help"
        VERBATIM)
    endif()
    list(APPEND _halvo_pages ${output}.gz)
  endforeach()
  add_custom_target(halvo-manual-pages ALL DEPENDS ${_halvo_pages})
  install(FILES ${_halvo_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT documentation)
endif()

# The packages: scripts/package makes them (see docs/packaging.md).
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The Halvo driver examples authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Examples of the Halvo data-acquisition driver interface, simulated driver")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Two console programs that drive a Halvo data-acquisition device from start\n"
  "to end: sample-stream shows a current reading on one line until Ctrl+C,\n"
  "hotplug-watch prints each device that comes or goes.  A simulated libhalvo\n"
  "stands in for the driver, with halvo-sim to change its devices while the\n"
  "programs run and ready-made scenarios for every path; its header, CMake\n"
  "package and pkg-config file let a program of one's own build against it\n"
  "as against a real driver.  halvo-record records a program's session with\n"
  "a real driver, for the simulated one to replay on a machine without it.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _halvo_processor)
if(WIN32)
  if(_halvo_processor MATCHES "^(x86_64|amd64)$")
    set(_halvo_processor x64)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-${_halvo_processor})
  # What runs, to unzip and run: no development files.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL programs documentation scenarios)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-linux-${_halvo_processor})
  # name_version_architecture.deb, with the dependencies dpkg-shlibdeps finds.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HALVO_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libhalvo.so in /usr/lib: dpkg runs ldconfig once after all the packages
  # that ask (CPack's own postinst and postrm call it as well).
  file(WRITE ${PROJECT_BINARY_DIR}/package/debian/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/debian/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # A Debian package's licence is its copyright file.
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)
  set(CPACK_HALVO_DOC_DIR ${_halvo_docs})
endif()
include(CPack)
