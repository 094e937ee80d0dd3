/*
 * Turns away commands from isolated app windows and serves those windows their HTML through a
 * custom scheme. register_window stores a document and its policy under a label, serve_scheme
 * answers from that store, and forget_window drops the entry. One mutex guards the store across
 * these calls. A label must be registered before its window asks for the document, or the answer
 * is a 404.
 */
#include "mcp/invoke_gate.h"

#include <map>
#include <mutex>
#include <optional>

#include "app/hostlog.h"
#include "app/windows.h"

namespace halm::mcp::apps {
namespace {

struct Entry {
  std::string html;
  std::string csp;
};
struct Registry {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
};
Registry& registry() {
  // Never deleted, so the mutex and map stay valid for calls that arrive during static
  // destruction.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

bool header_value_safe(std::string_view v) {
  // Unsigned, because a signed char would make bytes from 0x80 up negative and so refused as below
  // 0x20.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool invoke_gate(cmd::CommandCall call) {
  if (windows::is_mcpapp_label(call.window.label)) {
    hostlog::line("[halm:mcp-apps] DENIED invoke '" + call.name + "' from isolated window '" + call.window.label + "'");
    if (call.reply) call.reply->reject("command '" + call.name + "' is not available to MCP-app windows");
    return true;
  }
  return cmd::dispatch_command(std::move(call));
}

void register_window(std::string label, std::string html, std::string csp) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.entries.insert_or_assign(std::move(label), Entry{std::move(html), std::move(csp)});
}

void forget_window(std::string_view label) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (auto it = r.entries.find(label); it != r.entries.end()) r.entries.erase(it);
}

SchemeResponse serve_scheme(std::string_view path, std::string_view requester) {
  // For "/main/a.js?v=1" the query is cut first, then the leading slash, leaving the label "main".
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view label = path.substr(0, path.find('/'));
  // Holds a copy made under the lock, so a concurrent forget_window or replacement cannot disturb
  // the answer built below.
  std::optional<Entry> found;
  if (!label.empty() && label == requester) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    if (auto it = r.entries.find(label); it != r.entries.end()) found = it->second;
  }
  if (!found) {
    return SchemeResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "mcp-app: unknown window"};
  }
  // A policy with a line break cannot travel as a header; refuse the document
  // rather than serve it without its policy.
  if (!header_value_safe(found->csp)) {
    return SchemeResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "mcp-app: invalid content-security policy"};
  }
  return SchemeResponse{200,
                        {{"Content-Type", "text/html; charset=utf-8"},
                         {"Content-Security-Policy", found->csp},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"}},
                        std::move(found->html)};
}

}  // namespace halm::mcp::apps
