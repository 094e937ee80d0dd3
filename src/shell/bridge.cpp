// The page bridge: calls from app-origin pages into the command surface, and
// events and channel messages back to them.
#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "app/command.h"
#include "common/base64.h"
#include "config/app_context.h"
#include "mcp/invoke_gate.h"
#include "shell/shell_internal.h"

namespace halm::shell {
namespace detail {

// The leading digit is the tag the page script reads: "1" makes invoke resolve with the rest of
// the text, "0" makes it reject with it.
void PendingReply::send(bool ok, std::string text) { send_payload((ok ? "1" : "0") + text); }

// A raw binary answer (a rendered PDF) travels tagged "2" and base64-encoded;
// the bridge script hands it to the page as a Uint8Array.
void PendingReply::send_bytes(std::string bytes) { send_payload("2" + base64::encode(bytes)); }

void PendingReply::send_payload(std::string payload) {
  // The first answer wins. exchange returns the old value, so if two threads answer at once, one
  // goes on and the other returns here.
  if (done.exchange(true)) return;
  // The posted job gets references of its own, because this object may be destroyed before the job
  // runs. It drops them once the value is returned.
  auto* reply_ref = webkit_script_message_reply_ref(reply);
  auto* js_ref = JSC_CONTEXT(g_object_ref(js));
  // The bytes hand over the answer's own buffer (megabytes for 10,000 notes)
  // instead of a copy of it; they free it when the last reference goes.
  auto* held = new std::string(std::move(payload));
  post([reply_ref, js_ref, held] {
    GBytes* b = g_bytes_new_with_free_func(held->data(), held->size(),
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    JSCValue* v = jsc_value_new_string_from_bytes(js_ref, b);
    g_bytes_unref(b);
    webkit_script_message_reply_return_value(reply_ref, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply_ref);
    g_object_unref(js_ref);
  });
}

PendingReply::~PendingReply() {
  // Without this the page's promise would stay pending when the last owner goes without answering.
  // The job below drops the object's own references and captures copies of the pointers, since the
  // object itself is gone by then.
  if (!done.load()) send(false, "the command ended without an answer");
  auto* r = reply;
  auto* j = js;
  post([r, j] {
    webkit_script_message_reply_unref(r);
    g_object_unref(j);
  });
}

namespace {

std::string random_token() {
  std::random_device rd;
  std::string t;
  // Each value becomes eight hex digits, 32 in all, so the token needs no escaping inside the
  // script's string literal.
  for (int i = 0; i < 4; ++i) t += fmt::format("{:08x}", rd());
  return t;
}

// Checks one page message and starts its command. Each way out returns TRUE, which tells WebKit
// that the reply is dealt with here, now or later through pending. The size is tested before
// parsing, so an oversized message costs no parse.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Label and origin come from the web view itself, never from the message.
  const std::string origin = current_origin(w);
  if (!w->app || origin != config::kAppOrigin || !jsc_value_is_string(value)) {
    pending->send(false, "the command bridge is not available to this page");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  const std::size_t size = raw ? std::strlen(raw) : 0;
  if (size > cmd::kMaxMessageBytes) {
    g_free(raw);
    pending->send(false, cmd::message_too_large(size));
    return TRUE;
  }
  auto msg = wire::parse(std::string_view(raw ? raw : "", size));
  g_free(raw);
  const wire::Value* t = msg ? msg->find("t") : nullptr;
  const wire::Value* c = msg ? msg->find("cmd") : nullptr;
  // The token must be the one attach_bridge put into this window's script. A wrong token gets the
  // same answer as a wrong origin, so the reply does not tell which check failed.
  if (!t || !t->is_string() || t->str() != w->token || !c || !c->is_string()) {
    pending->send(false, "the command bridge is not available to this page");
    return TRUE;
  }
  const std::string name = c->str();
  wire::Value args = wire::Object{};
  if (const auto* a = msg->find("args")) args = *a;
  // A call that arrives while the stores are still opening waits for them
  // (the page loads meanwhile); it runs as soon as set-up is done.
  when_commands_open([label = w->label, origin, name, args = std::make_shared<wire::Value>(std::move(args)), pending] {
    if (name.starts_with("plugin:")) {
      // The window may have closed while the call waited, so it is looked up again by label
      // instead of keeping the pointer.
      WindowRec* at = find(label);
      if (!at) return pending->send(false, "the window " + label + " is gone");
      return plugin_call(at, origin, std::string_view(name).substr(7), *args, pending);
    }
    auto cmd_reply = std::make_shared<cmd::CommandReply>(
        [pending](std::string json) { pending->send(true, std::move(json)); },
        [pending](std::string err) { pending->send(false, std::move(err)); },
        [pending](std::string bytes) { pending->send_bytes(std::move(bytes)); });
    cmd::CommandCall call{name, std::move(*args), cmd_reply, cmd::CallingWindow{label, origin}};
    const bool handled = mcp::apps::invoke_gate(std::move(call));
    // A handled command may still answer later through cmd_reply, so the name is reported as
    // unknown just when nothing took the call and nothing has answered it.
    if (!handled && !cmd_reply->answered()) cmd_reply->reject("Command " + name + " not found");
  });
  return TRUE;
}

}  // namespace

void attach_bridge(WindowRec* w) {
  // Set before the script is built, since bridge_script writes it into the text. The signal below
  // keeps the bare pointer w, which must stay valid while the handler is connected.
  w->token = random_token();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "halm", nullptr);
  g_signal_connect(w->ucm, "script-message-with-reply-received::halm", G_CALLBACK(on_script_message), w);
  const std::string src = bridge_script(w->token);
  const std::string allow = std::string(config::kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
}

void emit_to_all(std::string_view event, std::string_view payload) { emit_to_all(event, payload, {}); }

void emit_to_all(std::string_view event, std::string_view payload,
                 const std::function<void(const std::string& error)>& on_error) {
  // The payload is inserted as it is and must already be JSON, while the event name is quoted
  // here. The && makes this a no-op in a page without the delivery object.
  const std::string js = fmt::format("window.__halmIpcDeliver && window.__halmIpcDeliver.event({}, {});",
                                     wire::json_string(event), payload);
  for (auto& [label, w] : S().windows) {
    if (!w->app || current_origin(w) != config::kAppOrigin) continue;
    if (on_error) eval_js(w, js, on_error);
    else eval_js(w, js);
  }
}

}  // namespace detail

using namespace detail;

void emit(std::string_view event, std::string_view payload_json) {
  // Copies, because the memory behind the views may be gone when the posted job runs.
  std::string e(event), p(payload_json);
  post([e, p] { emit_to_all(e, p); });
}

bool channel_send(const std::string& label, std::uint64_t channel_id, std::string_view payload_json) {
  std::string p(payload_json);
  // Capturing by reference works because this call waits for the lambda's result. True means the
  // script was handed to the web view, not that the channel has a handler.
  return on_main_wait([&] {
    auto* w = find(label);
    if (!w || !w->app || current_origin(w) != config::kAppOrigin) return false;
    eval_js(w, fmt::format("window.__halmIpcDeliver && window.__halmIpcDeliver.channel({}, {});", channel_id, p));
    return true;
  });
}

}  // namespace halm::shell
