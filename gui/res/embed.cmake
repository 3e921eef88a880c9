# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<identifier> -P embed.cmake
# Writes the bytes of a file as a C++ array, so that the program carries its own images.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " body "${body}")
file(WRITE ${OUT} "// Generated from ${IN}.\n#include <cstddef>\nextern const unsigned char ${NAME}[] = {\n    ${body}\n};\nextern const std::size_t ${NAME}_size = ${size};\n")
