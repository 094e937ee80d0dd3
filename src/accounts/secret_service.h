// The credential store on the desktop's Secret Service (libsecret): one item
// per (service, account) in the default collection, found by searching with
// unlock, so a locked collection is never mistaken for "nothing stored".
#pragma once

#include "accounts/credential_store.h"

namespace halm::accounts::credential_store {

class SecretServiceBackend final : public Backend {
 public:
  // A SecretService proxy of our own (not the shared singleton), so a reset
  // of the handle slot reconnects.
  std::expected<std::shared_ptr<StoreHandle>, StoreError> open(const Cancel& cancel) override;
};

}  // namespace halm::accounts::credential_store
