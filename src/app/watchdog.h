// The start-up watchdog and the main-thread probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halm::watchdog {

inline constexpr const char* kBoundVar = "HALM_STARTUP_WATCHDOG_SECS";

// Whole seconds 1..86400 from the variable's text; 60 otherwise.
std::uint64_t parse_bound(std::optional<std::string_view> text);

enum class Tick { Continue, Stop, Expire };
struct TickState {
  bool ready = false;          // a ready signal was seen
  bool steps_pending = false;  // the set-up steps (the stores opening) have not all finished
  // Seconds the running set-up step has taken so far; none between steps.
  std::optional<double> step_s;
  double elapsed_s = 0;  // seconds since the watchdog was armed
};
// A running set-up step has the bound from its own start (a slow migration is
// progress, a hung one is not); the main window has it from the start. The
// watchdog stops once the window is ready and every step has finished.
Tick watchdog_tick(const TickState& s, std::uint64_t bound_s);

// Arms the watchdog (fills the start instant and the bound, starts the thread).
void arm_startup_watchdog();
// Holds the watchdog back without a ready line. It guards only a process
// that holds the data-directory lock: one that lost it shows its dialog and
// exits on its own, or waits for the holder to go and then takes it (and
// rearms the watchdog).
void disarm_startup_watchdog();
void rearm_startup_watchdog();
// "page-load" or "first-ipc"; the first caller logs the ready line.
void set_startup_ready(std::string_view word);
bool startup_ready();
// Seconds since arming (0 before).
double seconds_since_start();
std::uint64_t bound_seconds();

// The set-up steps are pending from before their thread starts until the
// last one finished (or one failed); each step is bracketed by the two calls.
void set_setup_steps_pending(bool pending);
void setup_step_started();
void setup_step_finished();

// The main-window diagnosis line of an expired watchdog.
std::string diagnosis_line(double elapsed_s, std::uint64_t bound_s, std::string_view found, std::string_view visible,
                           std::string_view native_handle);
// Asks the window host about "main" (waits at most 5 s for the main thread).
std::string diagnose_main_window(double elapsed_s, std::uint64_t bound_s);

// The main-thread probe: a closure posted every 60 s, reported when it waits 5 s or more.
void start_mainthread_probe();

// webview_probe_ack: keeps the largest nonce the page acknowledged.
void probe_ack(std::int64_t nonce);
std::int64_t probe_ack_nonce();

// "12.3": seconds with exactly one decimal.
std::string one_decimal(double s);

}  // namespace halm::watchdog
