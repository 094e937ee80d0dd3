// The browser canvas's tab views: web views the shell lays over the main
// window's page, one per tab, each with its own navigation rules and no
// bridge. The core's commands reach them through this host, which the shell
// installs; without one (the console) every call fails.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace halm::tab_views {

// In CSS pixels of the main window's page.
struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// What the page's AI panel reads of a tab: read in a script world of its own,
// so the page's scripts neither see nor change it.
struct Extract {
  std::string url, title, text, selection;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::expected<void, std::string> create(const std::string& tab_id, const std::string& url, Bounds b) = 0;
  virtual std::expected<void, std::string> set_bounds(const std::string& tab_id, Bounds b) = 0;
  virtual std::expected<void, std::string> set_visible(const std::string& tab_id, bool visible) = 0;
  virtual std::expected<void, std::string> destroy(const std::string& tab_id) = 0;
  virtual std::expected<void, std::string> back(const std::string& tab_id) = 0;
  virtual std::expected<void, std::string> forward(const std::string& tab_id) = 0;
  virtual std::expected<void, std::string> reload(const std::string& tab_id) = 0;
  virtual std::expected<void, std::string> navigate(const std::string& tab_id, const std::string& url) = 0;
  // Blocks the calling worker (never the main loop) until the tab answers or `limit` passes.
  virtual std::expected<Extract, std::string> extract(const std::string& tab_id, std::chrono::milliseconds limit) = 0;
};

// Set once by the shell; later calls are refused.
bool set_host(Host* host);
Host* host();

// The refusal for an unknown tab.
std::string no_view(std::string_view tab_id);
// Tab ids name views and labels: 1 to 64 ASCII letters, digits, '-' and '_'.
bool valid_tab_id(std::string_view tab_id);
// What a tab may be sent to by a command: http and https only.
bool web_address(std::string_view url);
// What a tab view's frames may load: the web, and the documents a web page
// makes of its own (blank, srcdoc, data and blob).
bool tab_may_load(std::string_view url);

}  // namespace halm::tab_views
