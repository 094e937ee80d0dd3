// Bodies of the window, popout, test-bridge and small shell commands.
#include <fmt/format.h>

#include "app/command.h"
#include "app/hostlog.h"
#include "app/startup.h"
#include "app/testbridge.h"
#include "app/watchdog.h"
#include "app/windows.h"
#include "common/wire.h"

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

// The label of a view instance's popout window: "popout-" and the id with
// every "." and "-" made "_".
std::string popout_label_of(std::string_view instance_id) {
  std::string out = "popout-";
  for (char ch : instance_id) out.push_back(ch == '.' || ch == '-' ? '_' : ch);
  return out;
}

// Opens a popout window on the page with "?popout=<instance>"; the payload is
// placed in that window's session storage before the page starts.
Outcome pop_overlay(const CommandCall& c) {
  auto instance = HALM_TRY(cmd::arg_text(c, "instanceId"));
  auto label = HALM_TRY(cmd::arg_text(c, "label"));
  auto payload = HALM_TRY(cmd::arg_text(c, "payload"));
  auto title = HALM_TRY(cmd::arg_opt_text(c, "title"));
  auto width = HALM_TRY(cmd::arg_opt_f64(c, "width"));
  auto height = HALM_TRY(cmd::arg_opt_f64(c, "height"));
  if (label != popout_label_of(instance) || !windows::valid_window_label(label, false)) {
    return std::unexpected("'" + label + "' is not the popout label of instance '" + instance + "'");
  }
  auto* h = windows::host();
  if (!h) return std::unexpected(std::string("no window host"));
  if (h->exists(label)) {
    (void)h->focus(label);
    return cmd::reply_null();
  }
  std::string query;
  for (unsigned char ch : instance) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') query.push_back(static_cast<char>(ch));
    else query += fmt::format("%{:02X}", ch);
  }
  windows::WindowBuild b;
  b.label = label;
  b.url = "halm://localhost/index.html?popout=" + query;
  b.title = (title && !title->empty() ? *title : std::string("Halm")) + " \u2014 Halm";
  if (width && height) {
    b.width = *width;
    b.height = *height;
  } else {
    b.width = 720;
    b.height = 560;
  }
  b.kind = windows::WindowKind::App;
  b.init_scripts.push_back("try { sessionStorage.setItem(\"halm:popout-payload\", " + wire::json_string(payload) + "); } catch (e) {}");
  if (auto r = h->build_window(std::move(b)); !r) return std::unexpected("pop_overlay: " + r.error());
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
  cmd::register_body("pop_overlay", pop_overlay);
  cmd::register_body("close_popout", close_popout);
  cmd::register_body("list_popouts", list_popouts);
  cmd::register_body("log_to_stderr", log_to_stderr);
  cmd::register_body("webview_probe_ack", webview_probe_ack);
  cmd::register_body("test_write_png", test_write_png);
  cmd::register_body("test_set_state", test_set_state);
  cmd::register_body("test_exit_process", [](const cmd::CommandCall&) -> cmd::Outcome {
    return std::unexpected(std::string("test_exit_process is available in debug builds only"));
  });
  cmd::register_body("test_abort_process", [](const cmd::CommandCall&) -> cmd::Outcome {
    return std::unexpected(std::string("test_abort_process is available in debug builds only"));
  });
}
