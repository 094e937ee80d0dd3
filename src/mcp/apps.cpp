// MCP-app windows: untrusted HTML from an MCP host, shown in an isolated
// window on the "mcpapp" scheme with the caller's content-security policy.
#include <fmt/format.h>

#include "app/windows.h"
#include "common/text.h"
#include "mcp/invoke_gate.h"

namespace halm::mcp::apps {

namespace {

// Removes the page bridge's globals before the document's own scripts run
// and locks them so they cannot be defined again. An isolated window has no
// bridge to begin with; this keeps it so even if one were ever injected.
constexpr std::string_view kLockdown = R"JS((function () {
  "use strict";
  var IPC_GLOBALS = ["__halmIpc", "__halmIpcDeliver", "ipc"];
  function neutralize(target, name) {
    try { delete target[name]; } catch (e) {}
    try {
      Object.defineProperty(target, name, {
        configurable: false,
        enumerable: false,
        get: function () { return undefined; },
        set: function (_ignored) {}
      });
    } catch (e) {
      try { target[name] = undefined; } catch (e2) {}
    }
  }
  for (var i = 0; i < IPC_GLOBALS.length; i++) neutralize(window, IPC_GLOBALS[i]);
  try {
    var internals = window.__halmIpc;
    if (internals) {
      neutralize(internals, "invoke");
      neutralize(internals, "postMessage");
    }
  } catch (e) {}
})();
)JS";

constexpr std::string_view kPrefix = "mcpapp_open_html: ";

}  // namespace

std::expected<void, std::string> open_html(OpenHtml req) {
  const auto fail = [](std::string text) { return std::unexpected(std::string(kPrefix) + text); };
  if (!windows::is_mcpapp_label(req.label))
    return fail("refusing non-mcpapp window label '" + req.label + "'");
  if (text::trim(req.csp).empty()) return fail("refusing to open an HTML app with an empty CSP");
  // A policy that cannot travel as a header would reach the window without it.
  if (!header_value_safe(req.csp)) return fail("refusing a CSP with control characters");
  if (text::trim(req.html).empty()) return fail("refusing to open an HTML app with empty HTML");

  windows::WindowHost* host = windows::host();
  if (host && host->exists(req.label)) {
    (void)host->focus(req.label);  // the window keeps its first document
    return {};
  }
  register_window(req.label, req.html, req.csp);
  if (!host) {
    forget_window(req.label);
    return fail("window build failed: this process shows no windows");
  }
  windows::WindowBuild b;
  b.label = req.label;
  b.url = "mcpapp://localhost/" + req.label;
  b.title = req.title.value_or("Untrusted app");
  b.width = req.width.value_or(880);
  b.height = req.height.value_or(640);
  b.focus = req.focus.value_or(true);
  b.init_scripts = {std::string(kLockdown)};
  b.kind = windows::WindowKind::Isolated;
  b.user_agent = std::string(kSandboxUserAgent);
  if (auto built = host->build_window(std::move(b)); !built) {
    // Another call may have opened the label meanwhile: its document stays.
    if (host->exists(req.label)) return {};
    forget_window(req.label);
    return fail("window build failed: " + built.error());
  }
  return {};
}

std::vector<std::string> open_labels() {
  std::vector<std::string> out;
  if (auto* h = windows::host())
    for (auto& l : h->labels())
      if (windows::is_mcpapp_label(l)) out.push_back(l);
  return out;
}

std::expected<void, std::string> close(const std::string& label) {
  if (!windows::is_mcpapp_label(label)) return std::unexpected("mcpapp_close: refusing non-mcpapp window label '" + label + "'");
  windows::WindowHost* host = windows::host();
  // A window already gone is closed as asked: the page's list may lag behind.
  if (!host || !host->exists(label)) {
    forget_window(label);
    return {};
  }
  if (auto r = host->close(label); !r) return std::unexpected("mcpapp_close: close failed: " + r.error());
  return {};
}

}  // namespace halm::mcp::apps
