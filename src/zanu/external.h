// Links handed to the desktop's default handler.
#pragma once

#include <expected>
#include <string>

namespace halm::zanu {

// `open_external`: hands an http, https or mailto link to the default handler
// (a double quote sent as %22); answers the link as given.
std::expected<std::string, std::string> open_external(const std::string& url);

}  // namespace halm::zanu
