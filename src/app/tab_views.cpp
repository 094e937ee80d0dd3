/*
 * Keeps the one installed tab-view host and checks tab ids and addresses. The checks use only
 * their argument, so they work with or without a host.
 */
#include "app/tab_views.h"

#include <atomic>

#include "app/http.h"

namespace halm::tab_views {
namespace {
std::atomic<Host*> g_host{nullptr};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}
}  // namespace

// The exchange succeeds only while the pointer is still null, so when two callers race to install
// a host, one wins and the other gets false.
bool set_host(Host* host) {
  Host* none = nullptr;
  return g_host.compare_exchange_strong(none, host);
}

Host* host() { return g_host.load(); }

std::string no_view(std::string_view tab_id) { return "no browser view for tab " + std::string(tab_id); }

bool valid_tab_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool web_address(std::string_view url) { return http::parse_web_url(url).has_value(); }

bool tab_may_load(std::string_view url) {
  if (url == "about:blank" || url == "about:srcdoc") return true;
  return starts_with_ci(url, "http://") || starts_with_ci(url, "https://") || starts_with_ci(url, "data:") ||
         starts_with_ci(url, "blob:http://") || starts_with_ci(url, "blob:https://");
}

}  // namespace halm::tab_views
