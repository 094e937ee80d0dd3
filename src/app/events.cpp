/*
 * Keeps one process-wide event sink behind a mutex; emit() copies it under the lock and calls it
 * outside, so a sink may itself emit.
 */
#include "app/events.h"

#include <mutex>

namespace halm::events {
namespace {
std::mutex& mu() {
  static auto* m = new std::mutex;
  return *m;
}
Sink& sink() {
  static auto* s = new Sink;
  return *s;
}
}  // namespace

void set_sink(Sink s) {
  std::lock_guard lk(mu());
  sink() = std::move(s);
}

void emit(std::string_view name, std::string_view payload_json) {
  Sink s;
  {
    std::lock_guard lk(mu());
    s = sink();
  }
  if (s) s(name, payload_json);
}

}  // namespace halm::events
