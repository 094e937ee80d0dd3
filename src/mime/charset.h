// Character-set decoding to UTF-8.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace halm::mime {

// Decodes bytes in the named character set (label trimmed and compared without
// ASCII case). An empty label and "us-ascii"/"ascii" decode as windows-1252, as
// mail in the wild labelled us-ascii usually is. Ill-formed sequences become
// U+FFFD; only a label we cannot decode at all is an error.
std::expected<std::string, std::string> decode_charset(std::string_view bytes, std::string_view label);

// windows-1252 as the web defines it: the five bytes the code page leaves
// undefined map to the C1 controls of the same number.
std::string decode_windows_1252(std::string_view bytes);

}  // namespace halm::mime
