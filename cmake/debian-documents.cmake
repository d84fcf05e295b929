# Run by cpack in the DEB's staging folder before it packs it: the licence as
# the copyright file, where Debian keeps it, CHANGELOG.md in Debian's own
# format as changelog.gz, which Debian's tools read for a native package, and
# lintian's overrides.
set(docs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_HALVO_DOC_DIR}")
if(NOT EXISTS "${docs}/LICENSE" OR NOT EXISTS "${docs}/CHANGELOG.md")
  message(FATAL_ERROR "debian-documents.cmake: no LICENSE and CHANGELOG.md in ${docs}")
endif()
file(RENAME "${docs}/LICENSE" "${docs}/copyright")

# lintian's three warnings that are this package's design, each said why in
# the one line above it, where lintian and a reader of the package find it.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(WRITE "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
  "# A real driver takes libhalvo.so's place by that very name, so it has no version in it.\n"
  "${CPACK_PACKAGE_NAME}: shared-library-lacks-version usr/lib/libhalvo.so libhalvo.so\n"
  "# libhalvo.so is the simulated driver these examples are, not a library package's of its own.\n"
  "${CPACK_PACKAGE_NAME}: package-name-doesnt-match-sonames libhalvo\n"
  "# halvo.pc sits beside libhalvo.so, for this machine's architecture alone, as the library does.\n"
  "${CPACK_PACKAGE_NAME}: pkg-config-unavailable-for-cross-compilation [usr/lib/pkgconfig/halvo.pc]\n")

# Each "## VERSION – DATE" an entry; each "### Kind" a change item, with its
# list's items under it, wrapped to fit Debian's 80 columns.
file(STRINGS "${docs}/CHANGELOG.md" lines ENCODING UTF-8)
list(TRANSFORM lines REPLACE ";" "\\\\;")
# Dates alone say nothing of two releases of one day, which Debian wants in
# order: each entry a minute after the one before it.
set(entries ${lines})
list(FILTER entries INCLUDE REGEX "^## [0-9]")
list(LENGTH entries minute)
set(changelog "")
set(entry_end "")
set(item "")

# wrapped(OUT TEXT FIRST REST): TEXT's words in lines of at most 79
# columns, the first starting with FIRST, the others with REST.
function(wrapped out text first rest)
  # The text's own semicolons apart from those that part its words.
  string(ASCII 1 semicolon)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REGEX REPLACE "[ ]+" ";" words "${text}")
  set(result "")
  set(line "${first}")
  set(empty TRUE)
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(NOT empty AND length GREATER 79)
      string(APPEND result "${line}\n")
      set(line "${rest}${word}")
    elseif(empty)
      string(APPEND line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
    set(empty FALSE)
  endforeach()
  string(REPLACE "${semicolon}" ";" result "${result}${line}\n")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

macro(end_item)
  if(item)
    wrapped(text "${item}" "    - " "      ")
    string(APPEND changelog "${text}")
    set(item "")
  endif()
endmacro()

foreach(line IN LISTS lines)
  string(REPLACE "\\;" ";" line "${line}")
  if(line MATCHES "^## ([0-9][^ ]*) [^ ]+ ([0-9]+-[0-9]+-[0-9]+)$")
    end_item()
    string(APPEND changelog "${entry_end}")
    set(version "${CMAKE_MATCH_1}")
    math(EXPR minute "${minute} - 1")
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} 00:00:00 UTC + ${minute} minutes"
      OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND changelog "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n")
    set(entry_end "\n -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n\n")
    set(first_kind TRUE)
  elseif(line MATCHES "^### (.+)$")
    end_item()
    if(NOT first_kind)
      string(APPEND changelog "\n")
    endif()
    set(first_kind FALSE)
    string(APPEND changelog "  * ${CMAKE_MATCH_1}:\n")
  elseif(entry_end AND line MATCHES "^- (.*)$")
    end_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(item AND line MATCHES "^  +(.*)$")
    string(APPEND item " ${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    end_item()
  endif()
endforeach()
end_item()
string(APPEND changelog "${entry_end}")
string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}")
if(NOT changelog MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\)")
  message(FATAL_ERROR "debian-documents.cmake: CHANGELOG.md's newest entry is not "
    "${CPACK_PACKAGE_VERSION}, the package's version")
endif()
file(WRITE "${docs}/changelog" "${changelog}")
execute_process(COMMAND gzip -9nf "${docs}/changelog" COMMAND_ERROR_IS_FATAL ANY)
