// The threads of diagnostics, started by storage start-up in this order after
// the stores are open: telemetry snapshots, the reporting agent, the outbox sender.
#include <stdexcept>
#include <string>
#include <system_error>

#include "diagnostics/delivery.h"
#include "diagnostics/reporter.h"
#include "diagnostics/telemetry.h"
#include "storage/init.h"

namespace halm::diagnostics::bug_report {
namespace {

[[maybe_unused]] const bool kWorkersRegistered = [] {
  auto start = [](const char* what, void (*spawn)()) {
    try {
      spawn();
    } catch (const std::system_error& e) {
      // Start-up cannot go on without them: a panic with the thread's spawn text.
      throw std::runtime_error(std::string(what) + ": " + e.what());
    }
  };
  storage::add_worker_starter("telemetry snapshotter", 20,
                              [start] { start("spawn telemetry snapshotter", telemetry::start_snapshotter); });
  storage::add_worker_starter("problem reporter", 60,
                              [start] { start("spawn reporting agent", [] { spawn_reporting_agent(); }); });
  storage::add_worker_starter("outbox sender", 70,
                              [start] { start("spawn outbox sender", [] { spawn_outbox_sender(); }); });
  return true;
}();

}  // namespace
}  // namespace halm::diagnostics::bug_report
