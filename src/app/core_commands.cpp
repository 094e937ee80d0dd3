// Commands of the application core's services: home folder, daemon URL,
// network posture and platform report. The bodies live with their modules.
#include "app/command.h"
#include "app/network.h"
#include "app/platform_dirs.h"
#include "app/platform_env.h"

namespace {

using halm::cmd::CommandCall;
using halm::cmd::Outcome;

Outcome platform_home_dir(const CommandCall&) {
  // An absent home folder is answered as null, not as an error.
  return halm::cmd::reply_opt_text(halm::platform_dirs::platform_home_dir_text());
}

Outcome zanu_local_url_sync(const CommandCall& c) {
  // A missing or null url is passed on as none; a value of another type returns the error before
  // anything is synced.
  auto url = HALM_TRY(halm::cmd::arg_opt_text(c, "url"));
  return halm::cmd::reply_opt_text(halm::platform_dirs::zanu_local_url_sync(url));
}

Outcome set_network_mode(const CommandCall& c) {
  auto mode = HALM_TRY(halm::cmd::arg_text(c, "mode"));
  // The text is passed on without a check here, and the null answer says nothing about the
  // resulting mode.
  halm::network::set_network_mode(mode);
  return halm::cmd::reply_null();
}

Outcome platform_env(const CommandCall&) { return halm::platform_env::to_json(halm::platform_env::probe()); }

}  // namespace

// Runs during static initialisation, so a name that is not in the command table aborts the program
// at start-up.
HALM_COMMANDS(app_core) {
  halm::cmd::register_body("platform_home_dir", platform_home_dir);
  halm::cmd::register_body("zanu_local_url_sync", zanu_local_url_sync);
  halm::cmd::register_body("set_network_mode", set_network_mode);
  halm::cmd::register_body("platform_env", platform_env);
}
