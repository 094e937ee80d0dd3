// One running Halm per profile: a later launch on the same profile hands over
// to it through a local socket beside the data-directory lock, and the running
// one brings its main window forward.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/windows.h"

namespace halm::single_instance {

// In the application data directory, which is the user's alone (0700).
inline constexpr const char* kSocketName = "instance.sock";

enum class Handover {
  Delivered,    // the running Halm took the launch over
  NoListener,   // nobody listens (no Halm runs, or one that holds no channel)
  NotAnswered,  // a listener that did not confirm within the wait, or not ours
};
// Asks the Halm listening in `dir` to surface; waits at most `wait` for its answer.
Handover hand_over(const std::filesystem::path& dir, std::chrono::milliseconds wait);

// Listens in `dir` (replacing a socket a former process left) on a thread of
// its own; each launch of the same user that reaches it runs `on_launch` there,
// and is answered once it returned. Only the holder of the data-directory lock
// may listen. The error says why the channel could not be opened.
std::expected<void, std::string> listen(const std::filesystem::path& dir, std::function<void()> on_launch);
// The program is quitting: later launches no longer hand over to it (they meet
// the lock until it is gone, then start). Idempotent.
void stop_listening();

// What the running Halm did about a second launch.
enum class Surfaced {
  Shown,         // the main window was shown (and asked for the focus)
  NotYet,        // no main window yet, young start-up: the watchdog owns that
  CannotSurface  // no showable main window: this process should give way
};
// The second-launch callback: shows and focuses "main" through the window
// host (nullptr before the shell exists), writing the host-log lines.
Surfaced on_second_instance(windows::WindowHost* host, bool ready, double since_start_s, std::uint64_t bound_s);

}  // namespace halm::single_instance
