// The records of accounts and sign-in: the outcome of a credential operation
// and the parsed OAuth redirect, each with the writer of its JSON answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halm::accounts::credential_store {

// The class of a failed credential operation, in its declared order.
enum class CredentialErrorKind { NoStore, Locked, NoEntry, Timeout, Platform, Verify };

// "no_store", "locked", ... as the page reads them.
std::string_view kind_json(CredentialErrorKind k);
// "NoStore", "Locked", ... as the host log shows them.
std::string_view kind_log(CredentialErrorKind k);

// ok with a value (null when nothing is stored or nothing is answered), or
// failed with a kind and a detail for people. The secret travels only in
// `value`, and only as the answer of a read.
struct CredentialResult {
  bool ok = true;
  std::optional<std::string> value;
  CredentialErrorKind kind = CredentialErrorKind::Platform;
  std::string detail;

  static CredentialResult ok_value(std::optional<std::string> v) { return {true, std::move(v), {}, {}}; }
  static CredentialResult failed(CredentialErrorKind k, std::string d) { return {false, std::nullopt, k, std::move(d)}; }
};

// {"status":"ok","value":...} or {"status":"failed","kind":...,"detail":...}.
std::string credential_result_json(const CredentialResult& r);

}  // namespace halm::accounts::credential_store

namespace halm::accounts::oauth_loopback {

// The values of an OAuth redirect, or one of the two parse failures.
struct OAuthCallbackResult {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  bool operator==(const OAuthCallbackResult&) const = default;
};

// {"code":...,"state":...,"error":...,"error_description":...}, all four always present.
std::string serialize_oauth_result(const OAuthCallbackResult& r);

}  // namespace halm::accounts::oauth_loopback
