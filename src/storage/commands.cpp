// The storage commands of the page; the bodies live beside the code they use.
#include "app/command.h"
#include "app/platform_dirs.h"
#include "storage/meta.h"
#include "storage/policy.h"
#include "storage/system_info.h"

namespace halm::storage {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

Outcome from_body(BodyResult r) { return r; }

}  // namespace
}  // namespace halm::storage

HALM_COMMANDS(storage) {
  using namespace halm;
  using namespace halm::storage;
  cmd::register_body("storage_info", [](const cmd::CommandCall&) -> cmd::Outcome {
    return from_body(storage_info_body(pool(), platform_dirs::app_data_dir()));
  });
  cmd::register_body("storage_meta_get", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto key = HALM_TRY(cmd::arg_text(c, "key"));
    return from_body(storage_meta_get_body(pool(), domain, key));
  });
  cmd::register_body("storage_meta_set", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto key = HALM_TRY(cmd::arg_text(c, "key"));
    auto value = HALM_TRY(cmd::arg_text(c, "value"));
    return from_body(storage_meta_set_body(pool(), domain, key, value));
  });
  cmd::register_body("policy_read_all", [](const cmd::CommandCall&) -> cmd::Outcome {
    return from_body(policy_read_all_body(pool(), platform_dirs::app_data_dir()));
  });
  cmd::register_body("policy_set_cap_mb", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto cap = HALM_TRY(cmd::arg_i64(c, "capMb"));
    return from_body(policy_set_cap_mb_body(pool(), domain, cap));
  });
  cmd::register_body("policy_set_indexing_enabled", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto enabled = HALM_TRY(cmd::arg_bool(c, "enabled"));
    return from_body(policy_set_indexing_enabled_body(pool(), domain, enabled));
  });
  cmd::register_body("system_info", [](const cmd::CommandCall&) -> cmd::Outcome {
    return from_body(system_info_body(pool(), platform_dirs::app_data_dir()));
  });
}
