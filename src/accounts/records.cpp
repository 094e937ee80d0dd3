/*
 * Turns credential outcomes and parsed OAuth redirects into JSON text, and names the credential
 * error kinds once for the page and once for the host log.
 */
#include "accounts/records.h"

#include "common/json_writer.h"

namespace halm::accounts::credential_store {

std::string_view kind_json(CredentialErrorKind k) {
  switch (k) {
    case CredentialErrorKind::NoStore: return "no_store";
    case CredentialErrorKind::Locked: return "locked";
    case CredentialErrorKind::NoEntry: return "no_entry";
    case CredentialErrorKind::Timeout: return "timeout";
    case CredentialErrorKind::Platform: return "platform";
    case CredentialErrorKind::Verify: return "verify";
  }
  // Reached only by a value outside the enumerators, each of which returns above. Without a
  // default label, a compiler can warn when a new kind is not handled.
  return "platform";
}

std::string_view kind_log(CredentialErrorKind k) {
  switch (k) {
    case CredentialErrorKind::NoStore: return "NoStore";
    case CredentialErrorKind::Locked: return "Locked";
    case CredentialErrorKind::NoEntry: return "NoEntry";
    case CredentialErrorKind::Timeout: return "Timeout";
    case CredentialErrorKind::Platform: return "Platform";
    case CredentialErrorKind::Verify: return "Verify";
  }
  return "Platform";
}

std::string credential_result_json(const CredentialResult& r) {
  std::string out;
  wire::ObjectWriter w(out);
  // Test ok before the other members: ok_value() leaves kind zero-initialised, which reads as
  // NoStore although nothing failed.
  if (r.ok) {
    w.field("status", "ok");
    w.field("value", r.value);
  } else {
    w.field("status", "failed");
    w.field("kind", kind_json(r.kind));
    w.field("detail", r.detail);
  }
  w.end();
  return out;
}

}  // namespace halm::accounts::credential_store

namespace halm::accounts::oauth_loopback {

std::string serialize_oauth_result(const OAuthCallbackResult& r) {
  std::string out;
  wire::ObjectWriter w(out);
  w.field("code", r.code);
  w.field("state", r.state);
  // Holds either the provider's own error or one that parse_callback made, such as
  // "missing_query"; the reader sees no difference.
  w.field("error", r.error);
  w.field("error_description", r.error_description);
  w.end();
  return out;
}

}  // namespace halm::accounts::oauth_loopback
