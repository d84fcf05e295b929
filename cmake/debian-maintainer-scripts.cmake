# Run by cpack once it has made the DEB: for a library in /usr/lib CPack adds
# a postinst and a postrm that call ldconfig, which the package's ldconfig
# trigger already has dpkg run, once for all the packages of one run.  The
# DEB is packed again without them.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(unpacked "${CPACK_TOPLEVEL_DIRECTORY}/without-ldconfig-calls")
  file(REMOVE_RECURSE "${unpacked}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    set(path "${unpacked}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    # CPack's own, and nothing else: a script of the package's would be lost.
    file(STRINGS "${path}" commands REGEX "^[^#]")
    list(FILTER commands EXCLUDE REGEX "^(set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi)$")
    if(commands)
      message(FATAL_ERROR "debian-maintainer-scripts.cmake: ${script} does more than call ldconfig: ${commands}")
    endif()
    file(REMOVE "${path}")
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${unpacked}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${unpacked}")
endforeach()
