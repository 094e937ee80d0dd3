// RFC 5322 address lists, groups included.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halm::mime {

struct Mailbox {
  std::optional<std::string> display_name;  // decoded; present when the phrase had words
  std::string address;                      // local-part@domain as written, comments removed
};
struct Group {
  std::string name;  // decoded, quotes removed
  std::vector<Mailbox> members;
};
using AddressItem = std::variant<Mailbox, Group>;

// Parses an unfolded header value (raw bytes). Encoded words in display names
// and group names are decoded. Empty list elements are allowed, as in the
// obsolete syntax that real mail still carries.
std::expected<std::vector<AddressItem>, std::string> parse_address_list(std::string_view raw);

}  // namespace halm::mime
