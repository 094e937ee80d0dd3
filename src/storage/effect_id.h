// The key of one planned pack effect, shared by the packs effect ledger and the
// run journal's landing nodes so both sides name the same effect without
// talking to each other.
#pragma once

#include <string>
#include <string_view>

namespace halm::storage {

// SHA-256 over "tessel.effect.v1", a zero byte, then each of the three texts as
// a 32-bit big-endian byte length followed by its UTF-8 bytes; rendered as 64
// lower-case hex digits. The length prefixes keep "ab"+"c" apart from "a"+"bc".
// `plan_version` is the text form ("v" and the number), never the bare integer.
std::string effect_id(std::string_view owner_run_id, std::string_view op_id, std::string_view plan_version);

}  // namespace halm::storage
