# INPUT with CRLF line ends as OUTPUT: the Windows install's documents, from
# the code cmake/install.cmake gives install(CODE), which sets both.
file(READ "${INPUT}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
