/*
 * Runs sign-in windows and works out from the hosts they visit when a sign-in is done. open()
 * registers the tab under a label before it builds the window, so the navigation hook finds an
 * entry from the first page on. on_navigation() then notes that the document has left the origin
 * domain, and on its return emits the event and schedules the close. The label keys both
 * registries and names the window; on_destroyed() clears it from both.
 */
#include "accounts/auth_popout.h"

#include <thread>

#include "app/events.h"
#include "app/http.h"
#include "common/text.h"
#include "common/threads.h"

namespace halm::accounts::auth_popout {

std::string popout_label(std::string_view tab_id) {
  std::string label = "authpopout-";
  std::size_t i = 0;
  while (i < tab_id.size()) {
    const unsigned char c = static_cast<unsigned char>(tab_id[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The first byte decides for the whole character: a multi-byte UTF-8 character starts outside
    // the kept ranges, so it gives one "_" before decode_char moves i past it. "a.é1" becomes
    // "authpopout-a__1".
    label.push_back(keep ? static_cast<char>(c) : '_');
    // One "_" per character, whatever its encoded length.
    (void)text::decode_char(tab_id, i);
  }
  return label;
}

bool host_on_origin(std::string_view host, std::string_view origin_domain) {
  if (host == origin_domain) return true;
  // The size test comes first so that the index below cannot wrap. For "example.com",
  // "login.example.com" has "." at 17 - 11 - 1 = 5 and matches; "notexample.com" has "t" at 2 and
  // does not.
  return host.size() > origin_domain.size() && host.ends_with(origin_domain) &&
         host[host.size() - origin_domain.size() - 1] == '.';
}

namespace {

// The host of an address the web view hands over (already normalised by the
// engine); none for addresses without one (about:blank, data:).
std::optional<std::string> navigation_host(std::string_view url) {
  std::string host = windows::url_host(url);
  // An answer equal to the whole input counts as no host, just like an empty one.
  if (host == url || host.empty()) return std::nullopt;
  return host;
}

}  // namespace

// The host is held by reference, and the window hooks and the delayed close capture this, so both
// must outlive every window and pending close.
Popouts::Popouts(windows::WindowHost& host, Emit emit, Later later)
    : host_(host), emit_(std::move(emit)), later_(std::move(later)) {}

std::expected<void, std::string> Popouts::open(const std::string& tab_id, const std::string& auth_url,
                                               const std::string& origin_domain) {
  const std::string label = popout_label(tab_id);
  // An open window is only brought forward: its entry, with the progress of its sign-in, stays as
  // it is, and the new address and origin are not used.
  if (host_.exists(label)) {
    (void)host_.focus(label);
    return {};
  }
  // Only web pages: the window must never be pointed at local files or scripts.
  auto url = http::parse_web_url(auth_url);
  if (!url) return std::unexpected("invalid auth_url: " + url.error());
  // The parse result serves only as a check; the window gets the caller's own text, less the
  // spaces and control characters at both ends.
  std::string_view address = auth_url;
  while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20) address.remove_prefix(1);
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.remove_suffix(1);

  auto put = popouts_.with([&](auto& m) { m[label] = AuthPopoutEntry{tab_id, origin_domain, false}; });
  if (!put) return std::unexpected("popout registry lock: " + put.error().what);
  // A mark left under this label would make the insert in on_navigation() report a duplicate, and
  // the new sign-in would never be announced.
  auto cleared = completed_.with([&](auto& s) { s.erase(label); });
  if (!cleared) return std::unexpected("completed registry lock: " + cleared.error().what);

  windows::WindowBuild b;
  b.label = label;
  b.url = std::string(address);
  b.title = "Sign in \u2014 " + origin_domain;
  b.width = 500;
  b.height = 700;
  b.min_size = std::pair<double, double>(400, 500);
  b.kind = windows::WindowKind::Plain;
  b.popups = true;
  b.centred = true;
  // Every navigation is allowed (popups too: the shell keeps those to http(s));
  // the top document's journey is what decides.
  b.navigation = [](const windows::NavigationRequest&) { return true; };
  b.page_navigation = [this, label](const std::string& url) { on_navigation(label, url); };
  b.on_destroyed = [this](const std::string& l) { on_destroyed(l); };
  if (auto built = host_.build_window(std::move(b)); !built)
    return std::unexpected("auth popout window failed: " + built.error());
  return {};
}

void Popouts::close(const std::string& tab_id) {
  const std::string label = popout_label(tab_id);
  // The registries are not touched here; they are cleared by on_destroyed() once the window goes.
  if (host_.exists(label)) (void)host_.close(label);
}

// With origin "example.com", a visit to app.example.com changes nothing, one to idp.test sets
// left_origin, and the next one to example.com completes the sign-in. Addresses without a host are
// passed over, so about:blank does not count as leaving.
void Popouts::on_navigation(const std::string& label, std::string_view url) {
  const auto host = navigation_host(url);
  if (!host) return;
  auto seen = popouts_.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(label);
    if (it == m.end()) return std::nullopt;
    AuthPopoutEntry& e = it->second;
    if (!host_on_origin(*host, e.origin_domain)) {
      e.left_origin = true;
      return std::nullopt;
    }
    if (!e.left_origin) return std::nullopt;
    // The tab id is copied out so that the popouts lock is free before the completed one is taken.
    return e.tab_id;
  });
  if (!seen || !*seen) return;
  const std::string tab_id = **seen;
  // left_origin stays set, so each later page on the origin gets this far too; only the first
  // insert succeeds, which keeps the event and the close to one.
  auto fresh = completed_.with([&](auto& s) { return s.insert(label).second; });
  if (!fresh || !*fresh) return;
  emit_(std::string(kCompleteEvent) + tab_id, "null");
  close_after_delay(label);
}

void Popouts::on_destroyed(const std::string& label) {
  (void)popouts_.with([&](auto& m) { m.erase(label); });
  (void)completed_.with([&](auto& s) { s.erase(label); });
}

void Popouts::close_after_delay(const std::string& label) {
  later_(kCloseDelay, [this, label] {
    // The user may have closed the window during the delay, hence the second look.
    if (host_.exists(label)) (void)host_.close(label);
  });
}

std::optional<AuthPopoutEntry> Popouts::entry(const std::string& label) {
  auto e = popouts_.with([&](auto& m) -> std::optional<AuthPopoutEntry> {
    auto it = m.find(label);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  return e ? *e : std::nullopt;
}

bool Popouts::completed(const std::string& label) {
  auto c = completed_.with([&](auto& s) { return s.contains(label); });
  return c && *c;
}

Popouts* process_popouts() {
  windows::WindowHost* host = windows::host();
  // Nothing is built without a host, so a later call can still succeed once there is one. The
  // object is never deleted, which keeps this valid in closures that are still waiting.
  if (!host) return nullptr;
  static auto* popouts = new Popouts(
      *host, [](std::string_view name, std::string_view payload) { events::emit(name, payload); },
      [](std::chrono::milliseconds delay, std::function<void()> fn) {
        runtime::spawn([delay, fn = std::move(fn)] {
          std::this_thread::sleep_for(delay);
          fn();
        });
      });
  return popouts;
}

}  // namespace halm::accounts::auth_popout
