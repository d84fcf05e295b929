# The suite's own programs that a session is recorded from or replayed
# against: a program of one's own (the install test's), one that departs
# from a session, one that shows what halvo-record started it with, one
# that ends in every way a program ends and one that calls from two threads;
# and a driver that tells each device event on a thread of its own.
# The Linux tree builds them beside its tests; the cross tree (preset mingw,
# HALVO_BUILD_TEST_PROGRAMS) builds them in the same place of its own, with
# libhalvo.dll beside them, where Windows looks, for the Windows leg.
add_executable(record-replay-consumer ${PROJECT_SOURCE_DIR}/tests/install/consumer/main.cpp)
add_executable(record-replay-departing ${CMAKE_CURRENT_LIST_DIR}/departing.cpp)
add_executable(record-replay-arguments ${CMAKE_CURRENT_LIST_DIR}/arguments.cpp)
# One ended in each way a program ends, at a moment given; one that calls
# from two threads.
add_executable(record-replay-ending ${CMAKE_CURRENT_LIST_DIR}/ending.cpp)
add_executable(record-replay-two-threads ${CMAKE_CURRENT_LIST_DIR}/two_threads.cpp)
find_package(Threads REQUIRED)
set(HALVO_RECORD_REPLAY_PROGRAMS record-replay-consumer record-replay-departing
  record-replay-arguments record-replay-ending record-replay-two-threads)
foreach(program record-replay-consumer record-replay-departing record-replay-ending
    record-replay-two-threads)
  target_link_libraries(${program} PRIVATE halvo Threads::Threads)
endforeach()
set_target_properties(${HALVO_RECORD_REPLAY_PROGRAMS} PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/record-replay)
if(WIN32)
  add_custom_command(TARGET record-replay-consumer POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:halvo>
      ${CMAKE_BINARY_DIR}/tests/record-replay/
    VERBATIM)
endif()

add_library(record-replay-thread-per-event SHARED
  ${CMAKE_CURRENT_LIST_DIR}/thread_per_event_driver.cpp)
target_link_libraries(record-replay-thread-per-event PRIVATE halvo-calls Threads::Threads)
target_compile_definitions(record-replay-thread-per-event PRIVATE HALVO_BUILDING_DRIVER)
set_target_properties(record-replay-thread-per-event PROPERTIES
  PREFIX ""
  OUTPUT_NAME thread-per-event-driver
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/record-replay
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/record-replay)
halvo_check_exports(record-replay-thread-per-event)
list(APPEND HALVO_RECORD_REPLAY_PROGRAMS record-replay-thread-per-event)
