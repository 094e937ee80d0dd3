// Unicode lower-casing for the survey tool's comparisons of MIME types and
// HTML bodies.
#pragma once

#include <string>
#include <string_view>

namespace halm::mime {

// Full Unicode 14 lower-case mapping, context-free: capital sigma always maps
// to the medial form. Ill-formed bytes are kept as they are.
std::string unicode_lower(std::string_view bytes);

}  // namespace halm::mime
