// Build settings of the sibling product's release channel and of the model
// registry. Under HALM_TEST_MODE=1 (and only then) the environment may
// replace each of them, so tests can point them at loopback fakes:
// HALM_TEST_ZANU_RELEASE_HOST, HALM_TEST_ZANU_INSTALLER_PUBLIC_KEY,
// HALM_TEST_MODEL_REGISTRY_ORIGIN and HALM_TEST_ZANU_EXTRA_CA_FILE.
#pragma once

#include <optional>
#include <string>

namespace halm::zanu::settings {

// Host (and optional port) of the release channel.
std::string release_host();
// The Base64 key line of the minisign public key that signs the installer.
std::string installer_public_key();
// Scheme and host of the model registry's search API, without a trailing "/".
std::string registry_origin();
// A PEM file of trust anchors for the release channel and the registry; none
// means the system's trust store alone.
std::optional<std::string> extra_ca_file();

}  // namespace halm::zanu::settings
