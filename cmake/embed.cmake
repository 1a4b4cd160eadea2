# Writes a C++ source holding the bytes of IN as the array SYMBOL (no text-mode translation).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <cstddef>\n#include <string_view>\nnamespace tovmira {\nstatic const char ${SYMBOL}_BYTES[] = {\n${body}0};\nstd::string_view ${SYMBOL}_text() { return {${SYMBOL}_BYTES, ${n}}; }\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
