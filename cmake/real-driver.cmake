# A real driver's libhalvo as the target `halvo`, in place of the simulated
# one: HALVO_DRIVER_LIBRARY (and on Windows HALVO_DRIVER_DLL) checked first.

if(NOT EXISTS "${HALVO_DRIVER_LIBRARY}" OR IS_DIRECTORY "${HALVO_DRIVER_LIBRARY}")
  message(FATAL_ERROR "HALVO_DRIVER_LIBRARY: no such file: ${HALVO_DRIVER_LIBRARY}")
endif()
if(WIN32)
  if(NOT HALVO_DRIVER_DLL)
    message(FATAL_ERROR "HALVO_DRIVER_DLL: give the driver's libhalvo.dll as well, so that it "
      "can be copied beside the programs (HALVO_DRIVER_LIBRARY is its import library)")
  endif()
  if(NOT EXISTS "${HALVO_DRIVER_DLL}" OR IS_DIRECTORY "${HALVO_DRIVER_DLL}")
    message(FATAL_ERROR "HALVO_DRIVER_DLL: no such file: ${HALVO_DRIVER_DLL}")
  endif()
elseif(HALVO_DRIVER_DLL)
  message(FATAL_ERROR "HALVO_DRIVER_DLL is for Windows builds; on Linux give only HALVO_DRIVER_LIBRARY")
endif()

add_library(halvo SHARED IMPORTED GLOBAL)
target_link_libraries(halvo INTERFACE halvo-interface)
if(WIN32)
  set_target_properties(halvo PROPERTIES
    IMPORTED_IMPLIB "${HALVO_DRIVER_LIBRARY}"
    IMPORTED_LOCATION "${HALVO_DRIVER_DLL}")
  # Beside the programs, where Windows looks for it first.
  file(MAKE_DIRECTORY ${HALVO_BIN_DIR})
  add_custom_target(halvo-driver-dll ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${HALVO_DRIVER_DLL}" "$<TARGET_FILE_DIR:sample-stream>"
    COMMENT "Copying libhalvo.dll beside the programs")
else()
  set_target_properties(halvo PROPERTIES IMPORTED_LOCATION "${HALVO_DRIVER_LIBRARY}")
  file(READ_ELF "${HALVO_DRIVER_LIBRARY}" SONAME driver_soname CAPTURE_ERROR elf_error)
  if(elf_error)
    message(FATAL_ERROR "HALVO_DRIVER_LIBRARY: ${HALVO_DRIVER_LIBRARY} is not a shared library: ${elf_error}")
  endif()
  if(NOT driver_soname)
    # Linked by its path, a library without a soname would be recorded in the
    # programs by that absolute path; linked as -lhalvo it is found by name.
    get_filename_component(driver_name "${HALVO_DRIVER_LIBRARY}" NAME)
    if(NOT driver_name STREQUAL "libhalvo.so")
      message(FATAL_ERROR "HALVO_DRIVER_LIBRARY: ${HALVO_DRIVER_LIBRARY} has no soname, so the "
        "programs can only find it by the name libhalvo.so; link or copy it under that name")
    endif()
    set_target_properties(halvo PROPERTIES IMPORTED_NO_SONAME TRUE)
  endif()
endif()
message(STATUS "Linking the driver ${HALVO_DRIVER_LIBRARY}")
