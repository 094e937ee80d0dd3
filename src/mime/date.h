// RFC 5322 date-time parsing (with the obsolete forms mail still carries).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace halm::mime {

// Seconds since the Unix epoch.
std::expected<std::int64_t, std::string> parse_rfc5322_date(std::string_view text);

}  // namespace halm::mime
