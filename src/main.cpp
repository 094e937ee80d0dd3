// Process entry: the renderer-child switch, else the desktop start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "app/startup.h"
#include "app/watchdog.h"
#include "app/windows.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "shell/shell.h"

// The renderer child lives in its own subsystem; linked in when it exists.
namespace halm::render {
[[gnu::weak]] int worker_main();
}

namespace {

[[noreturn]] void on_terminate() {
  std::string what = "<non-string panic payload>";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  halm::hostlog::line("[halm:panic] " + what + " (location unknown)");
  std::fflush(nullptr);
  std::_Exit(101);
}

int render_child() {
  if (&halm::render::worker_main != nullptr) return halm::render::worker_main();
  std::fputs("{\"kind\":\"usage\",\"message\":\"this build has no PDF renderer\"}", stderr);
  std::fflush(stderr);
  return 3;
}

[[noreturn]] void die(const std::string& line) {
  halm::hostlog::line(line);
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--render-pdf") return render_child();
  halm::windows::remember_argv(argc, argv);

  setenv("RUST_BACKTRACE", "1", 1);
  std::set_terminate(on_terminate);
  halm::watchdog::arm_startup_watchdog();
  if (halm::startup::is_custom_profile()) {
    halm::hostlog::line("[halm:startup] separate profile active: " + halm::startup::app_dir_name());
  }
  halm::startup::take_lock_or_exit(
      [](const std::string& title, const std::string& text) { halm::shell::show_fatal_dialog(title, text); });

  auto ctx = halm::config::build_app_context_on_thread(halm::config::embedded_assets());
  if (!ctx) {
    std::fprintf(stderr, "halm: %s\n", ctx.error().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = halm::startup::test_mode();

  halm::shell::Options opts;
  opts.context = std::move(*ctx);
  opts.automation = automation;
  if (auto dir = halm::platform_dirs::app_data_dir()) {
    opts.data_dir = *dir / "webview";
    halm::config::asset_scope().allow(*dir);
  }
  if (auto r = halm::shell::init(std::move(opts)); !r) die("[halm:panic] error while building Halm: " + r.error());

  halm::startup::SetupHooks hooks;
  hooks.create_main_window = [] { return halm::shell::create_main_window(); };
  if (auto r = halm::startup::setup(hooks); !r) die("[halm:panic] set-up failed: " + r.error());
  return halm::shell::run();
}
