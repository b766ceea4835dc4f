# Turns one file into a C++ source holding its bytes:
#   cmake -DIN=file -DOUT=file.cpp -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp
"// Generated from ${IN}; do not edit.\n#include <cstddef>\n#include <string_view>\n\nnamespace {\nconstexpr char kData[] = {\n${bytes}\n'\\0'};\n}  // namespace\n\nstd::string_view EmbeddedIndexHtml() { return std::string_view(kData, ${size}); }\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
