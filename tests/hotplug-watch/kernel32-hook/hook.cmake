# kernhook.dll, for the Windows leg's tests of hotplug-watch on a clock and a
# lock they control: a copy of the program that a test makes imports it in
# place of KERNEL32.dll.  Built by the cross tree (preset mingw) beside the
# other programs of the tests' own.
set(_hook_def ${CMAKE_BINARY_DIR}/tests/hotplug-watch/kernhook.def)
add_custom_command(OUTPUT ${_hook_def}
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAMS=$<TARGET_FILE:hotplug-watch>
    -DOUT=${_hook_def} -P ${CMAKE_CURRENT_LIST_DIR}/exports.cmake
  DEPENDS hotplug-watch ${CMAKE_CURRENT_LIST_DIR}/exports.cmake
  VERBATIM)
add_library(kernel32-hook SHARED ${CMAKE_CURRENT_LIST_DIR}/hook.cpp ${_hook_def})
target_include_directories(kernel32-hook PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
set_target_properties(kernel32-hook PROPERTIES OUTPUT_NAME kernhook PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/hotplug-watch)
