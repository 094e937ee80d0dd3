# Turns a text file into a header holding it as one byte-exact string literal.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -DNAMESPACE=... -P embed_text.cmake
# (called through halm_embed_text in HalmModule.cmake).
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _escaped "${_hex}")
# Break the literal every 64 bytes so compilers and diffs stay comfortable.
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" _escaped "${_escaped}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace ${NAMESPACE} {\ninline constexpr std::string_view ${SYMBOL}{\n    \"${_escaped}\",\n    ${_bytes}};\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
