// Commands whose answer is fixed in the core itself.
#include "app/command.h"

namespace halm::cmd {

HALM_COMMANDS(fixed_answers) {
  // The packs store route is always active; whatever arguments arrive are ignored.
  register_body("packs_route_active", [](const CommandCall&) -> Outcome { return reply_bool(true); });
}

}  // namespace halm::cmd
