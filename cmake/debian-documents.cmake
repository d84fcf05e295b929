# Run by cpack in the DEB's staging folder before it packs it: the licence as
# the copyright file and the changes as changelog.gz, where Debian keeps them.
set(docs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_HALVO_DOC_DIR}")
if(NOT EXISTS "${docs}/LICENSE" OR NOT EXISTS "${docs}/CHANGELOG.md")
  message(FATAL_ERROR "debian-documents.cmake: no LICENSE and CHANGELOG.md in ${docs}")
endif()
file(RENAME "${docs}/LICENSE" "${docs}/copyright")
file(ARCHIVE_CREATE OUTPUT "${docs}/changelog.gz" PATHS "${docs}/CHANGELOG.md"
  FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
file(REMOVE "${docs}/CHANGELOG.md")
