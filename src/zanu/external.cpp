#include "zanu/external.h"

#include <gio/gio.h>

#include <string_view>

namespace halm::zanu {

std::expected<std::string, std::string> open_external(const std::string& url) {
  if (url.empty()) return std::unexpected(std::string("openExternal: url is empty"));
  if (std::string_view(url).starts_with("javascript:"))
    return std::unexpected(std::string("javascript: URLs are not allowed"));
  // Only links that open a browser, a mail program or a dialler leave the app;
  // the scheme is read as a URL parser reads it, in any letter case.
  const char* scheme = g_uri_peek_scheme(url.c_str());  // lower-cased and interned
  const std::string_view s = scheme ? scheme : "";
  const bool allowed = s == "http" || s == "https" || s == "mailto" || s == "tel";
  if (!allowed) return std::unexpected(std::string("openExternal: only http, https, mailto and tel links are opened"));
  std::string target;
  target.reserve(url.size());
  for (char c : url) {
    if (c == '"') target += "%22";
    else target += c;
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "the system refused the link";
    if (err) g_error_free(err);
    return std::unexpected("failed to open: " + text);
  }
  return url;
}

}  // namespace halm::zanu
