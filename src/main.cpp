// Process entry: the renderer-child switch, else the desktop start-up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "app/platform_env.h"
#include "app/startup.h"
#include "app/watchdog.h"
#include "app/windows.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "files/asset_grant.h"
#include "pdf/worker.h"
#include "photos/dir_watcher.h"
#include "shell/shell.h"

namespace {

// Runs after the host log's panic hook has written its line: a panic anywhere
// ends the desktop program with 101.
[[noreturn]] void exit_after_panic() {
  std::fflush(nullptr);
  std::_Exit(101);
}

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current()) {
  halm::hostlog::line(halm::hostlog::panic_line(message, halm::hostlog::location_text(where)));
  exit_after_panic();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halm;
  // Before anything else (no log, no panic hook, no lock): the renderer child.
  if (auto code = pdf::worker_mode_switch(argc, argv)) return *code;
  windows::remember_argv(argc, argv);

  if (::setenv("RUST_BACKTRACE", "1", 1) != 0) {
    std::fputs("halm: cannot switch full backtraces on\n", stderr);
    exit_after_panic();
  }
  // Set before any thread starts (setenv is not thread-safe); the web
  // processes inherit it.
  const bool cpu_painting = platform_env::wants_cpu_painting(platform_dirs::process_env());
  if (cpu_painting && ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0) != 0) {
    std::fputs("halm: cannot choose CPU painting\n", stderr);
    exit_after_panic();
  }
  std::set_terminate(exit_after_panic);
  // Where main's own time goes before the window exists, in one line at the
  // end (the web view's share of start-up is measured against it).
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  hostlog::install_panic_hook();
  watchdog::arm_startup_watchdog();
  hostlog::line(platform_env::log_line(platform_env::probe()));
  if (cpu_painting) hostlog::line("[halm:platform] painting=cpu (software GL only)");
  if (auto note = platform_dirs::profile_override_note()) hostlog::line(*note);
  // The watched photo folders are a part of the asset scope of their own: the
  // page shows their originals, and a removed folder leaves the scope.
  photos::set_photo_roots_listener([](const std::vector<std::filesystem::path>& roots) { config::asset_scope().set_part("photos", roots); });
  // So are the folders granted to the file views: the page names them at
  // start and on every change, and previews load pictures and PDFs from them.
  files::set_granted_roots_listener([](const std::vector<std::filesystem::path>& roots) { config::asset_scope().set_part("granted", roots); });
  startup::hand_over_to_running_halm();
  startup::take_lock_or_exit([](const std::string& title, const std::string& text) { shell::show_fatal_dialog(title, text); },
                             startup::listen_for_later_launches, startup::hand_over_to_halm_in);
  const double lock_ms = ms_since(t0);
  shell::mark_main_thread();
  // The stores open on their own thread while the window is built and its
  // page loads; the page's calls wait for them.
  startup::start_steps([](std::expected<void, std::string> r) {
    shell::post_to_main([r = std::move(r)] {
      if (!r) panic("error while running Halm: set-up failed: " + r.error());
      startup::finish_setup();
      shell::open_commands();
    });
  });

  const auto c0 = Clock::now();
  auto ctx = config::build_app_context_on_thread(config::embedded_assets());
  const double context_ms = ms_since(c0);
  if (!ctx) {
    if (ctx.error().no_thread) panic(ctx.error().text);
    std::fprintf(stderr, "halm: %s\n", ctx.error().text.c_str());
    exit_after_panic();
  }

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = startup::test_mode();

  shell::Options opts;
  opts.context = std::move(*ctx);
  opts.automation = automation;
  if (auto dir = platform_dirs::app_data_dir()) {
    opts.data_dir = *dir / "webview";
    config::asset_scope().allow(*dir);
  }
  const auto s0 = Clock::now();
  if (auto r = shell::init(std::move(opts)); !r) panic("error while building Halm: " + r.error());
  const double shell_ms = ms_since(s0);

  const auto w0 = Clock::now();
  if (auto r = shell::create_main_window(); !r) panic("error while running Halm: set-up failed: " + r.error());
  hostlog::line(fmt::format("[halm:startup] main: {:.0f} ms to the profile lock, app context {:.0f} ms, shell {:.0f} ms, main window {:.0f} ms; "
                            "{:.0f} ms in all before the main loop",
                            lock_ms, context_ms, shell_ms, ms_since(w0), ms_since(t0)));
  return shell::run();
}
