# Writes a C++ source holding the bytes of IN as halm::storage::embedded::packs_sql.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _n "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(WRITE ${OUT}.tmp
"// Generated from packs.sql at build time.\n#include <cstddef>\n#include <string_view>\nnamespace halm::storage::embedded {\nstatic const unsigned char kBytes[] = {${_bytes} 0};\nextern const std::string_view packs_sql;\nconst std::string_view packs_sql(reinterpret_cast<const char*>(kBytes), ${_n});\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
