# Run by cpack in the DEB's staging folder before it packs it: the licence as
# the copyright file, where Debian keeps it.
set(docs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_HALVO_DOC_DIR}")
if(NOT EXISTS "${docs}/LICENSE")
  message(FATAL_ERROR "debian-documents.cmake: no LICENSE in ${docs}")
endif()
file(RENAME "${docs}/LICENSE" "${docs}/copyright")
