// Sign-in windows: a tab's site opened in a window of its own (no bridge, the
// main window's cookies), watched until the sign-in has left the site and come
// back to it; then the page hears "auth-popout-complete:<tab id>" and the
// window closes 1.2 seconds later.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/windows.h"
#include "common/guarded.h"

namespace halm::accounts::auth_popout {

// "authpopout-" + the tab id, every character other than an ASCII letter,
// digit, "-" or "_" replaced by one "_".
std::string popout_label(std::string_view tab_id);

// The host equals the origin domain or ends with "." + it (exact bytes).
bool host_on_origin(std::string_view host, std::string_view origin_domain);

struct AuthPopoutEntry {
  std::string tab_id;
  std::string origin_domain;
  bool left_origin = false;
};

inline constexpr std::chrono::milliseconds kCloseDelay{1200};
inline constexpr std::string_view kCompleteEvent = "auth-popout-complete:";

// The popout and completed registries of one shell. Lock order: popouts,
// then completed, never both at once.
class Popouts {
 public:
  using Emit = std::function<void(std::string_view name, std::string_view payload_json)>;
  // Runs the closure after the delay, on some other thread.
  using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

  Popouts(windows::WindowHost& host, Emit emit, Later later);

  std::expected<void, std::string> open(const std::string& tab_id, const std::string& auth_url,
                                        const std::string& origin_domain);
  void close(const std::string& tab_id);

  // The window's navigation hook: watches the host of every address its top
  // document goes to, redirects included.
  void on_navigation(const std::string& label, std::string_view url);
  // The window's Destroyed handler: forgets the label in both registries.
  void on_destroyed(const std::string& label);

  std::optional<AuthPopoutEntry> entry(const std::string& label);
  bool completed(const std::string& label);

 private:
  void close_after_delay(const std::string& label);

  windows::WindowHost& host_;
  Emit emit_;
  Later later_;
  Guarded<std::map<std::string, AuthPopoutEntry>> popouts_;
  Guarded<std::set<std::string>> completed_;
};

// The program's sign-in windows on the shell's window host; none without a shell.
Popouts* process_popouts();

}  // namespace halm::accounts::auth_popout
