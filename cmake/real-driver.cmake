# A real driver's libhalvo as the target `halvo`, in place of the simulated
# one: HALVO_DRIVER_LIBRARY (and on Windows HALVO_DRIVER_DLL) checked first,
# so that a wrong path fails here and not as a program that cannot start.

# halvo_driver_file(VARIABLE EXAMPLE): VARIABLE names a file, or configure
# refuses it; a folder is told to give the file in it, e.g. EXAMPLE.
function(halvo_driver_file variable example)
  set(path "${${variable}}")
  if(IS_DIRECTORY "${path}")
    halvo_refuse_driver("${variable}: ${path} is a folder; give the driver's file in it, e.g. "
      "${path}/${example}")
  elseif(NOT EXISTS "${path}")
    halvo_refuse_driver("${variable}: no such file: ${path}")
  endif()
endfunction()

if(WIN32)
  halvo_driver_file(HALVO_DRIVER_LIBRARY libhalvo${CMAKE_IMPORT_LIBRARY_SUFFIX})
  if(NOT HALVO_DRIVER_DLL)
    halvo_refuse_driver("HALVO_DRIVER_DLL is not set: give the driver's libhalvo.dll as well, so "
      "that it can be copied beside the programs (HALVO_DRIVER_LIBRARY is its import library)")
  endif()
  halvo_driver_file(HALVO_DRIVER_DLL libhalvo.dll)
else()
  halvo_driver_file(HALVO_DRIVER_LIBRARY libhalvo.so)
  if(HALVO_DRIVER_DLL)
    halvo_refuse_driver("HALVO_DRIVER_DLL is for Windows builds; on Linux give only HALVO_DRIVER_LIBRARY")
  endif()
endif()

add_library(halvo-driver SHARED IMPORTED)
if(WIN32)
  set_target_properties(halvo-driver PROPERTIES
    IMPORTED_IMPLIB "${HALVO_DRIVER_LIBRARY}"
    IMPORTED_LOCATION "${HALVO_DRIVER_DLL}")
else()
  set_target_properties(halvo-driver PROPERTIES IMPORTED_LOCATION "${HALVO_DRIVER_LIBRARY}")
  file(READ_ELF "${HALVO_DRIVER_LIBRARY}" SONAME driver_soname CAPTURE_ERROR elf_error)
  if(elf_error)
    halvo_refuse_driver("HALVO_DRIVER_LIBRARY: ${HALVO_DRIVER_LIBRARY} is not a shared library: ${elf_error}")
  endif()
  if(NOT driver_soname)
    # Linked by its path, a library without a soname would be recorded in the
    # programs by that absolute path; linked as -lhalvo it is recorded as
    # libhalvo.so and found by that name (run path, LD_LIBRARY_PATH).
    get_filename_component(driver_name "${HALVO_DRIVER_LIBRARY}" NAME)
    if(NOT driver_name STREQUAL "libhalvo.so")
      halvo_refuse_driver("HALVO_DRIVER_LIBRARY: ${HALVO_DRIVER_LIBRARY} has no soname, so the "
        "programs can only find it by the name libhalvo.so; link or copy it under that name")
    endif()
    set_target_properties(halvo-driver PROPERTIES IMPORTED_NO_SONAME TRUE)
  endif()
endif()

# What the programs link.  An interface target, so that every target linking
# it also waits for the DLL's copy below, even when built alone.
add_library(halvo INTERFACE)
target_link_libraries(halvo INTERFACE halvo-driver halvo-interface)

if(WIN32)
  # Beside the programs, where Windows looks first: without it they do not
  # start (under Wine, status 53 and no message).
  get_filename_component(driver_dll_name "${HALVO_DRIVER_DLL}" NAME)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(driver_dll_copy ${HALVO_BIN_DIR}/$<CONFIG>/${driver_dll_name})
  else()
    set(driver_dll_copy ${HALVO_BIN_DIR}/${driver_dll_name})
  endif()
  add_custom_command(OUTPUT ${driver_dll_copy}
    COMMAND ${CMAKE_COMMAND} -E copy "${HALVO_DRIVER_DLL}" ${driver_dll_copy}
    DEPENDS "${HALVO_DRIVER_DLL}"
    COMMENT "Copying ${driver_dll_name} beside the programs"
    VERBATIM)
  add_custom_target(halvo-driver-dll ALL DEPENDS ${driver_dll_copy})
  add_dependencies(halvo halvo-driver-dll)
endif()
message(STATUS "Linking the driver ${HALVO_DRIVER_LIBRARY}")
