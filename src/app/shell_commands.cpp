// Bodies of the window, popout, test-bridge and small shell commands.
#include <fmt/format.h>

#include "app/command.h"
#include "app/hostlog.h"
#include "app/sealed_frames.h"
#include "app/startup.h"
#include "app/testbridge.h"
#include "app/watchdog.h"
#include "app/windows.h"

namespace halm {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

// The popout id errors, in their order: not a popout id, then no such window.
std::expected<void, std::string> check_popout(const std::string& id) {
  if (!windows::is_popout_id(id)) return std::unexpected("'" + id + "' is not a popout view id (popout-*)");
  auto* h = windows::host();
  if (!h || !h->exists(id)) return std::unexpected("no open view with id '" + id + "'");
  return {};
}

Outcome fit_popout(const CommandCall& c) {
  // Every argument is read before the id is looked at.
  auto id = HALM_TRY(cmd::arg_text(c, "viewId"));
  const double w = HALM_TRY(cmd::arg_f64(c, "width"));
  const double hgt = HALM_TRY(cmd::arg_f64(c, "height"));
  HALM_TRY_VOID(check_popout(id));
  auto& h = *windows::host();
  if (auto mon = h.current_monitor(id); mon && *mon) {
    auto [fw, fh] = windows::fit_popout_dims(**mon, w, hgt);
    h.set_size(id, fw, fh);
    h.set_position(id, windows::centre_on(**mon, fw, fh));
  }
  const bool background = windows::probe_all_windows(h);
  h.show(id);
  if (!background) (void)h.focus(id);
  return cmd::reply_null();
}

Outcome raise_popout(const CommandCall& c) {
  auto id = HALM_TRY(cmd::arg_text(c, "viewId"));
  HALM_TRY_VOID(check_popout(id));
  (void)windows::host()->focus(id);
  return cmd::reply_null();
}

Outcome close_popout(const CommandCall& c) {
  auto id = HALM_TRY(cmd::arg_text(c, "viewId"));
  HALM_TRY_VOID(check_popout(id));
  if (auto r = windows::host()->close(id); !r) return std::unexpected("close failed: " + r.error());
  return cmd::reply_null();
}

Outcome list_popouts(const CommandCall&) {
  std::vector<std::string> out;
  if (auto* h = windows::host()) {
    for (auto& l : h->labels())
      if (windows::is_popout_id(l)) out.push_back(l);
  }
  return cmd::reply_text_list(out);
}

Outcome log_to_stderr(const CommandCall& c) {
  auto level = HALM_TRY(cmd::arg_text(c, "level"));
  auto message = HALM_TRY(cmd::arg_text(c, "message"));
  hostlog::line(fmt::format("[halm:{}] {}", level, message));
  return cmd::reply_null();
}

Outcome webview_probe_ack(const CommandCall& c) {
  auto nonce = HALM_TRY(cmd::arg_i64(c, "nonce"));
  watchdog::probe_ack(nonce);
  return cmd::reply_null();
}

// A sealed document belongs to the app window that opened it: the scheme
// serves it to that window alone, and it goes when the window goes.
Outcome sealed_frame_open(const CommandCall& c) {
  auto html = HALM_TRY(cmd::arg_text(c, "html"));
  auto policy = HALM_TRY(cmd::arg_text(c, "policy"));
  if (!windows::is_app_window_label(c.window.label))
    return std::unexpected(std::string("sealed frame: only an app window can open one"));
  auto url = HALM_TRY(sealed_frames::open(c.window.label, std::move(html), std::move(policy)));
  return cmd::reply_text(url);
}

Outcome sealed_frame_close(const CommandCall& c) {
  auto url = HALM_TRY(cmd::arg_text(c, "url"));
  // Closing twice, or after the window's reload, is harmless: nothing is left to drop.
  (void)sealed_frames::close(c.window.label, url);
  return cmd::reply_null();
}

constexpr const char* kNotInTestMode = "test commands are available only when HALM_TEST_MODE=1";

Outcome test_write_png(const CommandCall& c) {
  auto out_path = HALM_TRY(cmd::arg_text(c, "outPath"));
  auto data_url = HALM_TRY(cmd::arg_text(c, "dataUrl"));
  if (!startup::test_mode()) return std::unexpected(std::string(kNotInTestMode));
  HALM_TRY_VOID(testbridge::write_png(out_path, data_url));
  return cmd::reply_null();
}

Outcome test_set_state(const CommandCall& c) {
  // No test-state slot is registered, so the value is read and dropped.
  (void)HALM_TRY(cmd::arg_json(c, "state"));
  if (!startup::test_mode()) return std::unexpected(std::string(kNotInTestMode));
  return cmd::reply_null();
}

}  // namespace
}  // namespace halm

HALM_COMMANDS(shell) {
  using namespace halm;
  // The page's first heartbeat of the process declares the start-up complete;
  // later ones answer null and do nothing.
  cmd::register_body("webview_heartbeat", [](const cmd::CommandCall&) -> cmd::Outcome {
    watchdog::set_startup_ready("first-ipc");
    return cmd::reply_null();
  });
  // The re-executed program takes the lock afresh: the old descriptor is close-on-exec.
  cmd::set_restart_handler([](const cmd::CommandCall&) { windows::restart_program(); });
  cmd::register_body("fit_popout", fit_popout);
  cmd::register_body("raise_popout", raise_popout);
  cmd::register_body("close_popout", close_popout);
  cmd::register_body("list_popouts", list_popouts);
  cmd::register_body("log_to_stderr", log_to_stderr);
  cmd::register_body("webview_probe_ack", webview_probe_ack);
  cmd::register_body("sealed_frame_open", sealed_frame_open);
  cmd::register_body("sealed_frame_close", sealed_frame_close);
  cmd::register_body("test_write_png", test_write_png);
  cmd::register_body("test_set_state", test_set_state);
  cmd::register_body("test_exit_process", [](const cmd::CommandCall&) -> cmd::Outcome {
    return std::unexpected(std::string("test_exit_process is available in debug builds only"));
  });
  cmd::register_body("test_abort_process", [](const cmd::CommandCall&) -> cmd::Outcome {
    return std::unexpected(std::string("test_abort_process is available in debug builds only"));
  });
}
