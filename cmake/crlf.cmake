# cmake -DINPUT=FILE -DOUTPUT=FILE -P crlf.cmake: FILE with CRLF line ends, for
# the Windows build's documents.
file(READ "${INPUT}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
