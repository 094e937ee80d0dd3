// The page's commands of accounts and sign-in: the credential store, the
// OAuth loopback listener and the sign-in windows.
#include "accounts/auth_popout.h"
#include "accounts/credential_store.h"
#include "accounts/oauth_loopback.h"
#include "app/command.h"

namespace halm::accounts {
namespace {

using namespace halm::cmd;
namespace cs = halm::accounts::credential_store;

// Two kinds of failure stay apart here: a store failure is a CredentialResult inside the expected
// and is serialised like a success, while the error string stands for a worker that ended without
// any result.
Outcome credential_answer(std::expected<cs::CredentialResult, std::string> r) {
  return answer(std::move(r), cs::credential_result_json);
}

// Turns the null of a program without windows into an error text, for the command that cannot do
// its work without one.
std::expected<auth_popout::Popouts*, std::string> popouts() {
  if (auto* p = auth_popout::process_popouts()) return p;
  return std::unexpected(std::string("auth popout window failed: no window host (the program has no windows)"));
}

}  // namespace

HALM_COMMANDS(accounts) {
  // ---- credential store
  register_body("credential_get", [](const CommandCall& c) -> Outcome {
    auto key = HALM_TRY(arg_text(c, "accountKey"));
    // The key is captured by value because the worker can outlast this call when the operation
    // times out. Only the part of the key that provider_of() returns is passed on for the log.
    return credential_answer(cs::run_command(cs::kReadOp, cs::provider_of(key), [key](const cs::Cancel& cancel) {
      return cs::process_store().read_credential(key, cancel);
    }));
  });
  register_body("credential_put", [](const CommandCall& c) -> Outcome {
    auto key = HALM_TRY(arg_text(c, "accountKey"));
    auto secret = HALM_TRY(arg_text(c, "secret"));
    // The secret is copied into the closure for the same reason as the key. A successful write
    // answers with no value; the secret is not echoed.
    return credential_answer(
        cs::run_command(cs::kWriteOp, cs::provider_of(key), [key, secret](const cs::Cancel& cancel) {
          return cs::process_store().write_credential(key, secret, cancel);
        }));
  });
  register_body("credential_delete", [](const CommandCall& c) -> Outcome {
    auto key = HALM_TRY(arg_text(c, "accountKey"));
    return credential_answer(cs::run_command(cs::kDeleteOp, cs::provider_of(key), [key](const cs::Cancel& cancel) {
      return cs::process_store().delete_credential(key, cancel);
    }));
  });
  register_body("credential_probe", [](const CommandCall&) -> Outcome {
    // A probe concerns no account, so its log line reads "provider=-".
    return credential_answer(cs::run_command(
        cs::kProbeOp, "-", [](const cs::Cancel& cancel) { return cs::process_store().probe_store(cancel); }));
  });

  // ---- OAuth loopback listener
  register_body("oauth_bind_listener", [](const CommandCall& c) -> Outcome {
    auto port = HALM_TRY(arg_opt_u16(c, "port"));
    // A missing port is passed on as 0. The answer is the port that bind reports, which is the one
    // to give to the await and cancel commands.
    return answer(oauth_loopback::listeners().bind(port.value_or(0)), [](std::uint16_t p) { return reply_uint(p); });
  });
  register_body("oauth_await_code", [](const CommandCall& c) -> Outcome {
    // Unlike in the bind command the port is required, here and in the cancel command; only the
    // expected state may be left out.
    auto port = HALM_TRY(arg_u16(c, "port"));
    auto secs = HALM_TRY(arg_u64(c, "timeoutSecs"));
    auto state = HALM_TRY(arg_opt_text(c, "expectedState"));
    return answer(oauth_loopback::listeners().await_code(port, secs, state), oauth_loopback::serialize_oauth_result);
  });
  register_body("oauth_cancel", [](const CommandCall& c) -> Outcome {
    auto port = HALM_TRY(arg_u16(c, "port"));
    return answer(oauth_loopback::listeners().cancel(port), reply_bool);
  });

  // ---- sign-in windows
  register_body("auth_popout_open", [](const CommandCall& c) -> Outcome {
    auto tab_id = HALM_TRY(arg_text(c, "tabId"));
    auto auth_url = HALM_TRY(arg_text(c, "authUrl"));
    auto origin = HALM_TRY(arg_text(c, "originDomain"));
    // The arguments are read first, so a bad argument is reported ahead of a missing window host.
    auto* p = HALM_TRY(popouts());
    return answer_null(p->open(tab_id, auth_url, origin));
  });
  register_body("auth_popout_close", [](const CommandCall& c) -> Outcome {
    auto tab_id = HALM_TRY(arg_text(c, "tabId"));
    // Without a window host there is no window to close, so this answers null where opening
    // reports an error.
    if (auto* p = auth_popout::process_popouts()) p->close(tab_id);
    return reply_null();
  });
}

}  // namespace halm::accounts
