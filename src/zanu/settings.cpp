/*
 * Supplies each setting from the value compiled into the build, or in test mode from its
 * environment variable. The choice is made anew on every call, and nothing is cached.
 */
#include "zanu/settings.h"

#include <cstdlib>

#include "app/startup.h"

namespace halm::zanu::settings {
namespace {

std::string pick(const char* test_var, const char* built_in) {
  // Outside test mode the environment is not even read. An empty variable counts as unset.
  if (startup::test_mode()) {
    if (const char* v = std::getenv(test_var); v && *v) return v;
  }
  return built_in;
}

}  // namespace

std::string release_host() { return pick("HALM_TEST_ZANU_RELEASE_HOST", HALM_ZANU_RELEASE_HOST); }

std::string installer_public_key() {
  return pick("HALM_TEST_ZANU_INSTALLER_PUBLIC_KEY", HALM_ZANU_INSTALLER_PUBLIC_KEY);
}

std::string registry_origin() {
  std::string o = pick("HALM_TEST_MODEL_REGISTRY_ORIGIN", HALM_MODEL_REGISTRY_ORIGIN);
  while (o.ends_with('/')) o.pop_back();
  return o;
}

std::optional<std::string> extra_ca_file() {
  std::string f = pick("HALM_TEST_ZANU_EXTRA_CA_FILE", HALM_ZANU_EXTRA_CA_FILE);
  if (f.empty()) return std::nullopt;
  return f;
}

}  // namespace halm::zanu::settings
