// The metrics facade: every instrumentation point emits through one
// process-wide recorder slot. Until a recorder is installed (the diagnostics
// registry, at storage initialisation) every emission is discarded.
//
//   metrics::counter("embed.processed.photo");          // +1
//   metrics::gauge("tier1.queue_depth", 12.0);
//   metrics::histogram("embed.duration_ms.email", 4.5);
//
// Emitters never hold handles and never see an error: an emission either
// lands or is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace halm::metrics {

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void counter_increment(std::string_view name, std::uint64_t n) = 0;
  virtual void counter_absolute(std::string_view name, std::uint64_t v) = 0;
  virtual void gauge_set(std::string_view name, double v) = 0;
  virtual void gauge_increment(std::string_view name, double d) = 0;
  virtual void gauge_decrement(std::string_view name, double d) = 0;
  virtual void histogram_record(std::string_view name, double v) = 0;
};

// Installs `r` when the slot is empty; false (and `r` unused) when a recorder
// is already there or being installed. The slot is never emptied.
bool install(std::shared_ptr<Recorder> r);
// The installed recorder, or null.
Recorder* installed();

void counter(std::string_view name, std::uint64_t n = 1);
void counter_absolute(std::string_view name, std::uint64_t v);
void gauge(std::string_view name, double v);
void gauge_increment(std::string_view name, double d);
void gauge_decrement(std::string_view name, double d);
void histogram(std::string_view name, double v);

}  // namespace halm::metrics
