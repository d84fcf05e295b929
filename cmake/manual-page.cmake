# cmake -DREADME=README.md -DPROGRAM=NAME -DVERSION=X.Y.Z -DOUTPUT=NAME.1 -P manual-page.cmake:
# the manual page of sample-stream or hotplug-watch, made from the README's
# own words, so that the two cannot differ: its NAME from the program's line
# at the top, its DESCRIPTION from its paragraph under "## The programs" and
# the paragraph both share there.  Configure fails on a README without them.
cmake_minimum_required(VERSION 3.25)
foreach(variable README PROGRAM VERSION OUTPUT)
  if(NOT ${variable})
    message(FATAL_ERROR "manual-page.cmake: give -D${variable}=...")
  endif()
endforeach()

file(STRINGS ${README} lines ENCODING UTF-8)
# Markdown's lists would split on the semicolons a line may hold.
list(TRANSFORM lines REPLACE ";" "\\\\;")

# paragraph(OUT FIRST_LINE_REGEX AFTER_HEADING): the lines from the first
# matching FIRST_LINE_REGEX (after the heading AFTER_HEADING, if given) to the
# blank line or list item that ends it, joined with spaces.
function(paragraph out start heading)
  set(in_section TRUE)
  if(heading)
    set(in_section FALSE)
  endif()
  set(text "")
  set(taking FALSE)
  foreach(line IN LISTS lines)
    string(REPLACE "\\;" ";" line "${line}")
    if(taking)
      if(line STREQUAL "" OR line MATCHES "^- ")
        break()
      endif()
      string(STRIP "${line}" line)
      string(APPEND text " ${line}")
    elseif(NOT in_section)
      if(line STREQUAL heading)
        set(in_section TRUE)
      endif()
    elseif(line MATCHES "${start}")
      set(taking TRUE)
      string(REGEX REPLACE "^- " "" text "${line}")
    endif()
  endforeach()
  if(NOT text)
    message(FATAL_ERROR "manual-page.cmake: ${README} has no paragraph matching \"${start}\""
      " under \"${heading}\" for ${PROGRAM}'s manual page")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff(OUT TEXT): Markdown's links as their text, in the README, code spans in bold, and
# what roff reads as its own escaped.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\)" "\\\\fI\\1\\\\fR in README.md" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
  # A line of roff that starts with a dot or an apostrophe is a request.
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

paragraph(summary "^- `${PROGRAM}` " "")
string(REGEX REPLACE "^`${PROGRAM}` " "" summary "${summary}")
string(REGEX REPLACE "[;,.]$" "" summary "${summary}")
paragraph(own "^`${PROGRAM}` " "## The programs")
paragraph(shared "^Neither program " "## The programs")
string(TOUPPER ${PROGRAM} title)
if(PROGRAM STREQUAL "sample-stream")
  set(other hotplug-watch)
else()
  set(other sample-stream)
endif()
foreach(part summary own shared other)
  roff(${part} "${${part}}")
endforeach()
file(WRITE ${OUTPUT} ".\\\" Made from the examples' README.md by manual-page.cmake: edit that.
.TH ${title} 1 \"\" \"halvo-examples ${VERSION}\" \"Halvo driver examples\"
.SH NAME
${PROGRAM} \\- ${summary}
.SH SYNOPSIS
.B ${PROGRAM}
.SH DESCRIPTION
${own}
.PP
${shared}
.SH SEE ALSO
.BR ${other} (1),
.BR halvo\\-sim (1);
the examples' README.md and the simulated driver's, in share/doc/halvo\\-examples/ of the
installation.
")
