// Storage joins the shell's set-up hook: every store is open, migrated and
// sealed before anything that reads them starts. A failure ends the start-up
// with "[halm] FATAL: storage init failed: " and the error.
#include "app/startup.h"
#include "storage/init.h"

HALM_STARTUP_STEP(storage, 100) {
  auto r = halm::storage::init_storage();
  if (!r) return std::unexpected(r.error().message());
  return {};
}
