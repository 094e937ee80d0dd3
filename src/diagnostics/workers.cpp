// The threads of diagnostics, started by storage start-up after the stores are open.
#include <stdexcept>
#include <string>
#include <system_error>

#include "diagnostics/telemetry.h"
#include "storage/init.h"

namespace halm::telemetry {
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
                              [start] { start("spawn telemetry snapshotter", start_snapshotter); });
  return true;
}();

}  // namespace
}  // namespace halm::telemetry
