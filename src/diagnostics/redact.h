// Report redaction: user paths, e-mail addresses, bearer and other
// authorization credentials, API keys, JWTs, PEM private keys, URL user info,
// passwords and secrets in URL queries or after key-like names are replaced
// before a problem report is queued. PCRE2 (UTF, Unicode properties), compiled
// once.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"

namespace halm::diagnostics::bug_report {

// What stands for a text PCRE2 gave up on (too long for a rule's limits):
// withheld whole rather than passed on unredacted.
inline constexpr std::string_view kWithheld = "<withheld: too long to redact>";

// Every rule in order, each replacing every match left to right in the text
// the previous rule produced. Never fails (bytes that are not UTF-8 are
// replaced by U+FFFD first; a text a rule cannot finish is kWithheld).
std::string redact(std::string_view text);

// Redacts a parsed JSON value in place: every string, member names included;
// the whole string value of a password or authorization member, and of a
// member whose name is key-like (token, secret, api key, …) when it looks like
// a token. Redacting values
// after parsing keeps the JSON intact and sees escaped text ("\u0040") as the
// characters it stands for.
void redact_json(wire::Value& v);

}  // namespace halm::diagnostics::bug_report
