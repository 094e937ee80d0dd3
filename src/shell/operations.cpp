// Shell operations the page reaches as "plugin:area|op": app facts, its own
// window, message dialogs and the process. Each is checked against the
// window's permissions first.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/hostlog.h"
#include "app/picked_files.h"
#include "app/platform_dirs.h"
#include "app/windows.h"
#include "config/app_context.h"
#include "shell/shell_internal.h"

namespace halm::shell::detail {
namespace {

// The native file chooser, run modally over the window: the chosen path (or
// paths), or null when the user cancelled.
void file_dialog(WindowRec* w, bool save, const wire::Value& args, const std::shared_ptr<PendingReply>& pending) {
  // The options object may be missing, and so may each entry. The two readers below turn a missing
  // or mistyped value into an empty string or false, so neither stops the dialog.
  const wire::Value* o = args.find("options");
  auto text = [&](const char* key) -> std::string {
    const auto* v = o ? o->find(key) : nullptr;
    return v && v->is_string() ? v->str() : std::string();
  };
  auto flag = [&](const char* key) {
    const auto* v = o ? o->find(key) : nullptr;
    return v && v->is_bool() && std::get<bool>(v->v);
  };
  // A save dialog names a single file, so both flags are ignored for it.
  const bool folder = !save && flag("directory");
  const bool multiple = !save && flag("multiple");
  const std::string title = text("title").empty() ? (save ? "Save" : "Open") : text("title");
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(w->window),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // "/home/me/a.pdf" opens the dialog in /home/me and, when saving, suggests a.pdf as the name. A
  // relative path sets no folder.
  if (const std::string def = text("defaultPath"); !def.empty()) {
    const std::filesystem::path p(def);
    if (p.is_absolute() && p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
    if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
  }
  if (const auto* filters = o ? o->find("filters") : nullptr; filters && filters->is_array()) {
    for (const auto& f : filters->arr()) {
      const auto* name = f.find("name");
      const auto* exts = f.find("extensions");
      // A filter with no patterns would match no file, so an entry without an extension list is
      // left out.
      if (!exts || !exts->is_array()) continue;
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, name && name->is_string() ? name->str().c_str() : "Files");
      // Extensions come without their dot: "pdf" becomes the pattern "*.pdf".
      for (const auto& e : exts->arr())
        if (e.is_string()) gtk_file_filter_add_pattern(ff, ("*." + e.str()).c_str());
      gtk_file_chooser_add_filter(fc, ff);
    }
  }
  // Runs a nested main loop until the user answers, so other events are still handled while this
  // function waits.
  const int r = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
  // Stays null on cancel, which the page gets as a successful answer rather than an error.
  std::string answer = "null";
  if (r == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(fc);
    std::vector<std::string> paths;
    // Each name is copied before it is freed here, since g_slist_free releases the list nodes but
    // not the strings.
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    // The user chose these files here: each is granted for reading and
    // writing, itself alone. A chosen folder grants nothing.
    if (!folder)
      for (const auto& p : paths) picked_files::grant(p);
    // The shape follows the request, not the number of files: with multiple set, one chosen file
    // still gives ["/a"], otherwise the plain string "/a".
    if (multiple) {
      answer = "[";
      for (std::size_t i = 0; i < paths.size(); ++i) answer += (i ? "," : "") + wire::json_string(paths[i]);
      answer += "]";
    } else if (!paths.empty()) {
      answer = wire::json_string(paths.front());
    }
  }
  g_object_unref(d);
  pending->send(true, answer);
}

}  // namespace

// Runs one operation for the page and answers through pending. op comes without its prefix, as
// "window|title", and is what the permission check and the comparisons use; full puts the prefix
// back for error texts. The branches are tried in turn, and an operation that none of them
// finishes ends at the refusal on the last line.
void plugin_call(WindowRec* w, const std::string& origin, std::string_view op, const wire::Value& args,
                 const std::shared_ptr<PendingReply>& pending) {
  const std::string full = "plugin:" + std::string(op);
  // This comes before any argument is read, so a refused call has no effect. The decision depends
  // on the operation, the window's label and the page's origin together.
  if (!config::permitted(*S().opts.context.grant, op, w->label, origin)) {
    pending->send(false, full + " not allowed on window '" + w->label + "'");
    return;
  }
  // A missing value and one of the wrong type both give nullopt; the caller then picks an error,
  // as set_title does, or a default, as the dialogs do.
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
    // GTK returns null for a window that has no title; the page then gets an empty string.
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
    // Answered before the close is requested, because closing can take the page and its web view
    // away.
    pending->send(true, "null");
    gtk_window_close(GTK_WINDOW(w->window));
    return;
  }
  if (op == "dialog|message" || op == "dialog|ask" || op == "dialog|confirm") {
    const std::string message = text_arg("message").value_or("");
    const std::string title = text_arg("title").value_or("Halm");
    // A message has just an OK button, while ask and confirm add Cancel.
    const bool question = op != "dialog|message";
    // The text goes through "%s", so a percent sign in the page's message is not read as a format
    // directive.
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL,
                                          question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    const int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    // Any response but OK counts as false, so dismissing the dialog with Escape is a no.
    return pending->send(true, r == GTK_RESPONSE_OK ? "true" : "false");
  }
  if (op == "dialog|save" || op == "dialog|open") return file_dialog(w, op == "dialog|save", args, pending);
  if (op == "window|inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    // GTK measures in logical pixels and the page is given device pixels: 800 by 600 at scale 2 is
    // reported as 1600 by 1200.
    const int scale = gtk_widget_get_scale_factor(w->window);
    return pending->send(true, fmt::format("{{\"width\":{},\"height\":{}}}", width * scale, height * scale));
  }
  if (op == "window|scale_factor") return pending->send(true, fmt::format("{}", gtk_widget_get_scale_factor(w->window)));
  if (op == "event|emit_to") {
    // A page event for one app window (the main window updating a popout).
    const auto* target = args.find("target");
    const auto* event = args.find("event");
    if (!target || !target->is_string() || !event || !event->is_string()) return pending->send(false, full + ": missing `target` or `event`");
    const auto* payload = args.find("payload");
    WindowRec* to = find(target->str());
    // The event is delivered just to an app window that shows an app-origin page at this moment.
    // Otherwise it is dropped, and the sender still gets null, so success does not prove delivery.
    if (to && to->app && current_origin(to) == config::kAppOrigin) {
      // The payload is written out again as JSON, which makes it fit to stand as a script
      // argument; a missing one becomes null.
      eval_js(to, fmt::format("window.__halmIpcDeliver && window.__halmIpcDeliver.event({}, {});", wire::json_string(event->str()),
                              payload ? wire::write_compact(*payload) : std::string("null")));
    }
    return pending->send(true, "null");
  }
  if (op == "path|resolve_directory") {
    // The folders this platform uses for the profile's data, logs and model cache.
    const auto* d = args.find("directory");
    const std::string which = d && d->is_string() ? d->str() : "";
    // Stays empty when the platform cannot name the folder, for example AppLog without a log path.
    // That gives a different error from a name that is not in the list below.
    std::optional<std::filesystem::path> dir;
    if (which == "AppData" || which == "AppLocalData") dir = platform_dirs::app_data_dir();
    else if (which == "AppLog") {
      if (auto log = hostlog::log_path()) dir = log->parent_path();
    } else if (which == "AppCache") dir = platform_dirs::model_cache_dir();
    else if (which == "Home") dir = platform_dirs::home_dir();
    else return pending->send(false, full + ": unknown directory `" + which + "`");
    if (!dir) return pending->send(false, full + ": the " + which + " folder is not known on this system");
    return pending->send(true, wire::json_string(dir->string()));
  }
  if (op == "process|exit") {
    const auto* code = args.find("code");
    // _Exit runs no destructors or exit handlers and flushes no streams, so buffered C output is
    // written out first. The page gets no answer, and a code that is missing or not an integer
    // counts as 0.
    std::fflush(nullptr);
    std::_Exit(code && code->is_int() ? static_cast<int>(std::get<std::int64_t>(code->v)) : 0);
  }
  if (op == "process|restart") windows::restart_program();
  // updater_call returns true when it has taken the operation over, its answer included; on false
  // the refusal below answers instead.
  if (op.starts_with("updater|") && updater_call(w, op, args, pending)) return;
  pending->send(false, full + " is not available in this build");
}

}  // namespace halm::shell::detail
