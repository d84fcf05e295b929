# A command's manual page, NAME.1, in one of two ways:
#
#   cmake -DPAGE=docs/man/NAME.1 -DVERSION=X.Y.Z -DOUTPUT=NAME.1 -P manual-page.cmake
#       a page written by hand, with its @VERSION@ filled in;
#   cmake -DTOOL=PATH -DSUMMARY=TEXT -DHELP2MAN=PATH [-DINCLUDE=NAME.h2m] -DOUTPUT=NAME.1
#         -P manual-page.cmake
#       help2man's page of the tool's --help, with a COMMANDS section made from
#       each of its subcommands' --help, and INCLUDE's sections (ENVIRONMENT,
#       FILES, EXAMPLES) by hand: the options cannot drift from the tool.
cmake_minimum_required(VERSION 3.25)
if(NOT OUTPUT)
  message(FATAL_ERROR "manual-page.cmake: give -DOUTPUT=...")
endif()

if(PAGE)
  file(READ ${PAGE} text)
  string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
  file(WRITE ${OUTPUT} "${text}")
  return()
endif()

foreach(variable TOOL SUMMARY HELP2MAN)
  if(NOT ${variable})
    message(FATAL_ERROR "manual-page.cmake: give -D${variable}=...")
  endif()
endforeach()

# roff(OUT TEXT): TEXT with what roff reads as its own escaped.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# help_lines(OUT ARGS...): the lines of TOOL ARGS --help.
function(help_lines out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "manual-page.cmake: ${TOOL} ${ARGN} --help ended with ${status}")
  endif()
  string(REPLACE ";" "\\;" help "${help}")
  string(REPLACE "\n" ";" help "${help}")
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

help_lines(top)
get_filename_component(name ${TOOL} NAME_WE)
set(commands "")
set(in_list FALSE)
foreach(line IN LISTS top)
  if(line MATCHES "^[A-Za-z].*:$")
    set(in_list FALSE)
    if(line STREQUAL "Subcommands:")
      set(in_list TRUE)
    endif()
  elseif(in_list AND line MATCHES "^  ([a-z][a-z-]*)  ")
    list(APPEND commands ${CMAKE_MATCH_1})
  endif()
endforeach()

set(section "")
if(commands)
  set(section "[COMMANDS]\n")
  foreach(command IN LISTS commands)
    help_lines(lines ${command})
    set(first TRUE)
    set(part "")
    foreach(line IN LISTS lines)
      string(REPLACE "\\;" ";" line "${line}")
      if(line STREQUAL "")
        continue()
      elseif(line MATCHES "^Usage: (.*)$")
        roff(usage "${CMAKE_MATCH_1}")
        string(APPEND section ".SS \"${usage}\"\n${description}\n")
      elseif(first)
        roff(description "${line}")
        set(first FALSE)
      elseif(line MATCHES "^[A-Za-z].*:$")
        set(part "${line}")
      elseif(line MATCHES "^  +(-h,--help) ")
        # Every command has it; the OPTIONS above say so once.
      elseif(line MATCHES "^  +([^ ].*[^ ])  +([^ ].*)$")
        roff(term "${CMAKE_MATCH_1}")
        roff(meaning "${CMAKE_MATCH_2}")
        string(APPEND section ".TP\n.B ${term}\n${meaning}\n")
      endif()
    endforeach()
  endforeach()
endif()

set(include ${OUTPUT}.h2m)
set(by_hand "")
if(INCLUDE)
  file(READ ${INCLUDE} by_hand)
endif()
file(WRITE ${include} "${section}\n${by_hand}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 "--name=${SUMMARY}"
    --include=${include} --output=${OUTPUT} ${TOOL}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "manual-page.cmake: help2man ended with ${status} for ${TOOL}")
endif()
