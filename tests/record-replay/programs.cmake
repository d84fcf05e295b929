# The suite's own programs that a session is recorded from or replayed
# against: a program of one's own (the install test's), one that departs
# from a session, and one that shows what halvo-record started it with.
# The Linux tree builds them beside its tests; the cross tree (preset mingw,
# HALVO_BUILD_TEST_PROGRAMS) builds them in the same place of its own, with
# libhalvo.dll beside them, where Windows looks, for the Windows leg.
add_executable(record-replay-consumer ${PROJECT_SOURCE_DIR}/tests/install/consumer/main.cpp)
add_executable(record-replay-departing ${CMAKE_CURRENT_LIST_DIR}/departing.cpp)
add_executable(record-replay-arguments ${CMAKE_CURRENT_LIST_DIR}/arguments.cpp)
set(HALVO_RECORD_REPLAY_PROGRAMS record-replay-consumer record-replay-departing
  record-replay-arguments)
foreach(program record-replay-consumer record-replay-departing)
  target_link_libraries(${program} PRIVATE halvo)
endforeach()
set_target_properties(${HALVO_RECORD_REPLAY_PROGRAMS} PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/record-replay)
if(WIN32)
  add_custom_command(TARGET record-replay-consumer POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:halvo>
      ${CMAKE_BINARY_DIR}/tests/record-replay/
    VERBATIM)
endif()
