#include "app/startup.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/lock.h"
#include "app/platform_dirs.h"
#include "app/single_instance.h"
#include "app/windows.h"
#include "app/watchdog.h"
#include "common/threads.h"

namespace halm::startup {
namespace {

struct Entry {
  std::string name;
  int order;
  Step step;
};
std::vector<Entry>& steps() {
  static auto* v = new std::vector<Entry>();
  return *v;
}
std::mutex& steps_mu() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

void add_step(std::string name, int order, Step step) {
  std::lock_guard lk(steps_mu());
  steps().push_back(Entry{std::move(name), order, std::move(step)});
}

std::expected<void, std::string> run_steps() {
  std::vector<Entry> todo;
  {
    std::lock_guard lk(steps_mu());
    todo = steps();
  }
  std::stable_sort(todo.begin(), todo.end(), [](const Entry& a, const Entry& b) {
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
  // A step that fails ends the start-up; none is pending after this call.
  struct NonePending {
    ~NonePending() { watchdog::set_setup_steps_pending(false); }
  } none_pending;
  for (auto& e : todo) {
    watchdog::setup_step_started();
    std::expected<void, std::string> r;
    try {
      r = e.step();
    } catch (const std::exception& ex) {
      r = std::unexpected(std::string(ex.what()));
    }
    watchdog::setup_step_finished();
    if (!r) {
      std::string line = fmt::format("[halm] FATAL: {} init failed: {}", e.name, r.error());
      hostlog::line(line);
      return std::unexpected(std::move(line));
    }
  }
  return {};
}

std::string main_window_title() {
  if (!hostlog::is_custom_profile()) return "Halm";
  return "Halm \u2014 DEV (" + hostlog::app_dir_name() + ")";
}

bool test_mode() {
  const char* v = std::getenv("HALM_TEST_MODE");
  return v && std::string_view(v) == "1";
}

void start_steps(std::function<void(std::expected<void, std::string>)> done) {
  // A test may hold the steps back to see the page wait for them.
  std::chrono::milliseconds hold{0};
  if (test_mode()) {
    if (const char* v = std::getenv("HALM_TEST_SETUP_DELAY_MS"); v && *v) hold = std::chrono::milliseconds(std::atoi(v));
  }
  // Pending from here: a page that loads before the steps start does not stop
  // the watchdog while they still have to run.
  watchdog::set_setup_steps_pending(true);
  spawn_named("halm-setup", [done = std::move(done), hold] {
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    done(run_steps());
  });
}

void finish_setup() {
  hostlog::start_heartbeat();
  watchdog::start_mainthread_probe();
}

void take_lock_or_exit(const std::function<void(const std::string&, const std::string&)>& show_dialog,
                       const std::function<void(const std::filesystem::path&)>& on_won,
                       const std::function<void(const std::filesystem::path&)>& on_held) {
  auto dir = platform_dirs::app_data_dir();
  if (!dir) return;  // no data directory at all: the stores will say so later
  auto won = [&] {
    if (on_won) on_won(*dir);
    // Stores, journals and logs are the user's alone, whatever modes an
    // earlier version or a copy left on them.
    platform_dirs::tighten_private_tree(*dir);
    if (auto log = hostlog::log_path()) platform_dirs::tighten_private_tree(log->parent_path());
  };
  auto outcome = lock::take_data_dir_lock(*dir);
  if (std::holds_alternative<lock::Won>(outcome)) return won();
  // The hand-over and the dialog take as long as they take; this process
  // holds no lock, so the start-up watchdog has nothing to guard meanwhile.
  watchdog::disarm_startup_watchdog();
  if (on_held && std::holds_alternative<lock::Held>(outcome)) {
    // The holder may be a Halm that won the lock a moment ago and is about to
    // listen, or one that is quitting: each gets a short while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::holds_alternative<lock::Held>(outcome) && std::chrono::steady_clock::now() < until) {
      on_held(*dir);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      outcome = lock::take_data_dir_lock(*dir);
    }
    if (std::holds_alternative<lock::Won>(outcome)) {
      watchdog::rearm_startup_watchdog();
      return won();
    }
  }
  auto rep = lock::describe(outcome, hostlog::app_dir_name());
  hostlog::line(fmt::format("[halm:window] {}: {} \u2014 exiting {} (#1123)", rep.title, rep.text, rep.exit_code));
  if (show_dialog) show_dialog(rep.title, rep.text);
  std::fflush(nullptr);
  std::_Exit(rep.exit_code);
}

namespace {

[[noreturn]] void handed_over() {
  hostlog::line("[halm:window] handed this launch to the Halm already running on this data \u2014 exiting 0");
  watchdog::disarm_startup_watchdog();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The running one answers once its window was asked to come forward; a main
// thread that does not answer in time leaves this launch to the lock.
constexpr auto kAnswerWait = std::chrono::seconds(15);

}  // namespace

void hand_over_to_running_halm() {
  if (auto dir = platform_dirs::app_data_dir()) hand_over_to_halm_in(*dir);
}

void hand_over_to_halm_in(const std::filesystem::path& dir) {
  if (single_instance::hand_over(dir, kAnswerWait) == single_instance::Handover::Delivered) handed_over();
}

void listen_for_later_launches(const std::filesystem::path& dir) {
  auto r = single_instance::listen(dir, [] {
    const auto surfaced = single_instance::on_second_instance(windows::host(), watchdog::startup_ready(),
                                                              watchdog::seconds_since_start(), watchdog::bound_seconds());
    if (surfaced != single_instance::Surfaced::CannotSurface) return;
    std::fflush(nullptr);
    std::_Exit(1);
  });
  if (!r) {
    hostlog::line("[halm:window] second-instance channel not opened: " + r.error() +
                  " \u2014 a later launch meets the lock instead");
  }
}

}  // namespace halm::startup
