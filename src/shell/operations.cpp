// Shell operations the page reaches as "plugin:area|op": app facts, its own
// window, message dialogs and the process. Each is checked against the
// window's permissions first.
#include <cstdio>
#include <cstdlib>

#include "app/windows.h"
#include "config/app_context.h"
#include "shell/shell_internal.h"

namespace halm::shell::detail {

void plugin_call(WindowRec* w, const std::string& origin, std::string_view op, const wire::Value& args,
                 const std::shared_ptr<PendingReply>& pending) {
  const std::string full = "plugin:" + std::string(op);
  if (!config::permitted(*S().opts.context.grant, op, w->label, origin)) {
    pending->send(false, full + " not allowed on window '" + w->label + "'");
    return;
  }
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    const auto* v = args.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->str();
  };
  const auto& ctx = S().opts.context;
  if (op == "app|version") return pending->send(true, wire::json_string(ctx.version));
  if (op == "app|name") return pending->send(true, wire::json_string(ctx.product_name));
  if (op == "app|identifier") return pending->send(true, wire::json_string(ctx.identifier));
  if (op == "window|title") {
    return pending->send(true, wire::json_string(gtk_window_get_title(GTK_WINDOW(w->window)) ?: ""));
  }
  if (op == "window|set_title") {
    auto t = text_arg("value");
    if (!t) return pending->send(false, full + ": missing `value`");
    gtk_window_set_title(GTK_WINDOW(w->window), t->c_str());
    return pending->send(true, "null");
  }
  if (op == "window|is_visible") return pending->send(true, gtk_widget_get_visible(w->window) ? "true" : "false");
  if (op == "window|is_focused") return pending->send(true, gtk_window_is_active(GTK_WINDOW(w->window)) ? "true" : "false");
  if (op == "window|close") {
    pending->send(true, "null");
    gtk_window_close(GTK_WINDOW(w->window));
    return;
  }
  if (op == "dialog|message" || op == "dialog|ask" || op == "dialog|confirm") {
    const std::string message = text_arg("message").value_or("");
    const std::string title = text_arg("title").value_or("Halm");
    const bool question = op != "dialog|message";
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL,
                                          question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    const int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return pending->send(true, r == GTK_RESPONSE_OK ? "true" : "false");
  }
  if (op == "process|exit") {
    const auto* code = args.find("code");
    std::fflush(nullptr);
    std::_Exit(code && code->is_int() ? static_cast<int>(std::get<std::int64_t>(code->v)) : 0);
  }
  if (op == "process|restart") windows::restart_program();
  pending->send(false, full + " is not available in this build");
}

}  // namespace halm::shell::detail
