# The installed package's version rules, whichever version Debian ships.
include(/usr/share/cmake/CLI11/CLI11ConfigVersion.cmake OPTIONAL)
