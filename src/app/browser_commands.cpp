// Bodies of the browser canvas's tab-view commands and the agent's headed
// navigation: arguments read in order, the tab id and the address checked,
// the Offline posture honoured, then the shell's tab-view host does the work.
#include <fmt/format.h>

#include "app/command.h"
#include "app/hostlog.h"
#include "app/network.h"
#include "app/tab_views.h"
#include "common/wire.h"

namespace halm {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

constexpr const char* kOffline = "the network posture is Offline: no web page opens";
constexpr const char* kNoShell = "browser tab views exist only in the desktop app";

bool offline() {
  auto m = network::network_mode();
  return m && *m == network::NetworkMode::Offline;
}

// The id is checked before the host, so a malformed id gets the no-view text even where there is
// no shell.
std::expected<tab_views::Host*, std::string> host_for(const std::string& tab_id) {
  if (!tab_views::valid_tab_id(tab_id)) return std::unexpected(tab_views::no_view(tab_id));
  auto* h = tab_views::host();
  if (!h) return std::unexpected(std::string(kNoShell));
  return h;
}

// The kind of address is tested before the posture, so an ftp address is refused as such even in
// Offline.
std::expected<void, std::string> check_address(const std::string& url) {
  if (!tab_views::web_address(url))
    return std::unexpected(fmt::format("a tab opens only http and https addresses, not {}", wire::json_string(url)));
  if (offline()) return std::unexpected(std::string(kOffline));
  return {};
}

// Fields are read in a fixed order and the first one that fails decides the error. Negative x and
// y are allowed, and so is a zero width or height.
std::expected<tab_views::Bounds, std::string> read_bounds(const CommandCall& c) {
  tab_views::Bounds b;
  b.x = HALM_TRY(cmd::arg_f64(c, "x"));
  b.y = HALM_TRY(cmd::arg_f64(c, "y"));
  b.width = HALM_TRY(cmd::arg_f64(c, "width"));
  b.height = HALM_TRY(cmd::arg_f64(c, "height"));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The ends
  // are excluded: 99999.5 passes, 100000 does not.
  for (double v : {b.x, b.y, b.width, b.height})
    if (!(v > -100000 && v < 100000)) return std::unexpected(std::string("tab view bounds are not usable"));
  if (b.width < 0 || b.height < 0) return std::unexpected(std::string("tab view bounds are not usable"));
  return b;
}

// Turns a host result into the command's reply. A failure is logged with its tab and handed back
// with the same text; a success answers null and logs nothing.
Outcome logged(std::string_view what, const std::string& tab_id, std::expected<void, std::string> r) {
  if (!r) {
    hostlog::line(fmt::format("[halm:browser] {} tab={} failed: {}", what, tab_id, r.error()));
    return std::unexpected(r.error());
  }
  return cmd::reply_null();
}

Outcome browser_create_webview(const CommandCall& c) {
  auto tab_id = HALM_TRY(cmd::arg_text(c, "tabId"));
  auto url = HALM_TRY(cmd::arg_text(c, "url"));
  auto b = HALM_TRY(read_bounds(c));
  // Failures up to here return through HALM_TRY without a log line; from the address check on they
  // pass through logged. The check comes before create, so a refused address does not reach the
  // host.
  auto* h = HALM_TRY(host_for(tab_id));
  if (auto ok = check_address(url); !ok) return logged("create", tab_id, ok);
  return logged("create", tab_id, h->create(tab_id, url, b));
}

Outcome browser_set_bounds(const CommandCall& c) {
  auto tab_id = HALM_TRY(cmd::arg_text(c, "tabId"));
  auto b = HALM_TRY(read_bounds(c));
  auto* h = HALM_TRY(host_for(tab_id));
  return logged("set bounds", tab_id, h->set_bounds(tab_id, b));
}

Outcome browser_set_visible(const CommandCall& c) {
  auto tab_id = HALM_TRY(cmd::arg_text(c, "tabId"));
  const bool visible = HALM_TRY(cmd::arg_bool(c, "visible"));
  auto* h = HALM_TRY(host_for(tab_id));
  return logged("set visible", tab_id, h->set_visible(tab_id, visible));
}

// The host method is a template argument, so one body serves every operation that takes just a tab
// id. Another method fits only if it has exactly this signature; `what` merely labels the log
// line.
template <std::expected<void, std::string> (tab_views::Host::*Op)(const std::string&)>
Outcome tab_op(const CommandCall& c, std::string_view what) {
  auto tab_id = HALM_TRY(cmd::arg_text(c, "tabId"));
  auto* h = HALM_TRY(host_for(tab_id));
  return logged(what, tab_id, (h->*Op)(tab_id));
}

Outcome navigate_headed(const CommandCall& c) {
  auto tab_id = HALM_TRY(cmd::arg_text(c, "tabId"));
  auto url = HALM_TRY(cmd::arg_text(c, "url"));
  // The host is looked up before the address is checked, so without a shell the caller gets
  // kNoShell even for an unusable address.
  auto* h = HALM_TRY(host_for(tab_id));
  if (auto ok = check_address(url); !ok) return logged("navigate", tab_id, ok);
  return logged("navigate", tab_id, h->navigate(tab_id, url));
}

Outcome browser_extract_content(const CommandCall& c) {
  auto tab_id = HALM_TRY(cmd::arg_text(c, "tabId"));
  auto* h = HALM_TRY(host_for(tab_id));
  // The host is given a limit of 10 s. A failure goes straight back to the caller, without the log
  // line the other tab commands write.
  auto e = HALM_TRY(h->extract(tab_id, std::chrono::seconds(10)));
  // Doubled braces are fmt's escape for literal ones. The values carry no quotes in the template
  // because json_string supplies them along with the escaping.
  return fmt::format(R"({{"url":{},"title":{},"text":{},"selection":{}}})", wire::json_string(e.url),
                     wire::json_string(e.title), wire::json_string(e.text), wire::json_string(e.selection));
}

}  // namespace
}  // namespace halm

HALM_COMMANDS(browser) {
  using namespace halm;
  cmd::register_body("browser_create_webview", browser_create_webview);
  cmd::register_body("browser_set_bounds", browser_set_bounds);
  cmd::register_body("browser_set_visible", browser_set_visible);
  // A body takes only the call, so a lambda adds the log label and picks the host method. To add
  // another such command, keep the method and its label in step, as nothing checks that they
  // match.
  cmd::register_body("browser_destroy", [](const CommandCall& c) { return tab_op<&tab_views::Host::destroy>(c, "destroy"); });
  cmd::register_body("browser_back", [](const CommandCall& c) { return tab_op<&tab_views::Host::back>(c, "back"); });
  cmd::register_body("browser_forward", [](const CommandCall& c) { return tab_op<&tab_views::Host::forward>(c, "forward"); });
  cmd::register_body("browser_reload", [](const CommandCall& c) { return tab_op<&tab_views::Host::reload>(c, "reload"); });
  cmd::register_body("agent_tools_browser_navigate_headed", navigate_headed);
  cmd::register_body("browser_extract_content", browser_extract_content);
}
