// Process start-up: the sequence before the event loop, and the registry of
// set-up steps that other subsystems join without the shell knowing them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

namespace halm::startup {

// A set-up step runs once, on the set-up thread, while the shell builds the
// main window and its page loads. A failing step ends the start-up ("[halm]
// FATAL: <name> init failed: <error>"). Steps run by ascending order, then by
// name; nothing the page asks runs before they are all done.
using Step = std::function<std::expected<void, std::string>()>;
void add_step(std::string name, int order, Step step);
// Registers a step from a static initialiser: HALM_STARTUP_STEP(storage, 100) { ... }
#define HALM_STARTUP_STEP(tag, order)                                                     \
  static std::expected<void, std::string> halm_startup_step_##tag();                      \
  [[maybe_unused]] static const bool halm_startup_step_registered_##tag =                 \
      (::halm::startup::add_step(#tag, order, &halm_startup_step_##tag), true);           \
  static std::expected<void, std::string> halm_startup_step_##tag()

// Runs every registered step in order; each has the start-up watchdog's bound
// from its own start, and one that runs past it ends the start-up. Stops at
// the first failure and answers its line.
std::expected<void, std::string> run_steps();

// Main window title for the active profile.
std::string main_window_title();

// Test mode: HALM_TEST_MODE=1 switches on the test-bridge commands and automation.
bool test_mode();

// Starts the set-up steps on a thread of their own and returns at once, so
// the stores open while the window and its page come up. `done` gets their
// outcome (run_steps's) on that thread.
void start_steps(std::function<void(std::expected<void, std::string>)> done);
// After the steps succeeded: the heartbeat and the main-thread probe.
void finish_setup();

// Takes the data-directory lock for `run`; on a lost lock logs, shows the
// dialog (through show_dialog) and exits with 75 or 74. `on_won` runs first
// thing once the lock is held, with the data directory. While another process
// holds it, `on_held` runs now and then for a short while (it may end the
// process itself), and the lock is tried again before it is reported.
void take_lock_or_exit(const std::function<void(const std::string& title, const std::string& text)>& show_dialog,
                       const std::function<void(const std::filesystem::path& dir)>& on_won = {},
                       const std::function<void(const std::filesystem::path& dir)>& on_held = {});

// The desktop program's single instance per profile. Before the lock: when a
// Halm already runs on this profile, this launch hands over to it (its main
// window comes forward) and the process ends with 0. Once the lock is won:
// listens for later launches.
void hand_over_to_running_halm();
void listen_for_later_launches(const std::filesystem::path& dir);
// One attempt of the hand-over to the Halm listening in `dir`; exits 0 when it took the launch.
void hand_over_to_halm_in(const std::filesystem::path& dir);

}  // namespace halm::startup
