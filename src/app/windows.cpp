/*
 * Works out the size and place of new windows, decides which labels and permission requests pass,
 * and holds the installed window host. The geometry is plain arithmetic on a monitor list: pick a
 * monitor, limit the size to it, then place the window. Popout positions are in physical pixels,
 * popup positions in logical ones. The program's arguments are also kept here, and must be saved
 * before a restart can pass them on.
 */
#include "app/windows.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace halm::windows {
namespace {

std::atomic<WindowHost*> g_host{nullptr};
std::vector<std::string>& saved_argv() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

// Unlike std::clamp this is defined for a > b, where b wins. With a <= b, a NaN v gives a.
double clamp(double v, double a, double b) { return std::min(b, std::max(a, v)); }

// Casting a double outside the int32 range is undefined, so the limits are tested before the cast.
// NaN would fail both tests and needs its own.
std::int32_t round_sat(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // half away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::int32_t add_sat(std::int32_t a, std::int32_t b) {
  std::int64_t s = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, INT32_MIN, INT32_MAX));
}

}  // namespace

bool is_popout_id(std::string_view label) { return label.size() >= 7 && label.substr(0, 7) == "popout-"; }
bool is_mcpapp_label(std::string_view label) { return label.size() >= 7 && label.substr(0, 7) == "mcpapp-"; }
bool is_app_window_label(std::string_view label) { return label == "main" || is_popout_id(label); }

// Everything but audio capture for "main" from the app's own origin is refused. An empty
// app_origin grants nothing; without that test it would equal an empty origin.
bool grant_permission(std::string_view label, std::string_view origin, std::string_view app_origin, PermissionKind kind) {
  return kind == PermissionKind::AudioCapture && label == "main" && !app_origin.empty() && origin == app_origin;
}

// A label such as "a:b/c" passes only when isolated is false. The length counts bytes, and
// non-ASCII bytes are refused.
bool valid_window_label(std::string_view label, bool isolated) {
  if (label.empty() || label.size() > 128) return false;
  for (char c : label) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain && (isolated || (c != ':' && c != '/'))) return false;
  }
  return true;
}

// On a 1920x1080 monitor at scale 1 the width is held to 806.4..1190.4 and the height to 540..864,
// so a request for 500x2000 becomes 806.4x864. The lower limits are capped by the upper ones, and
// both by the monitor, so the range is never reversed on a small screen.
std::pair<double, double> fit_popout_dims(const Monitor& m, double width, double height) {
  const double lw = m.width / m.scale;
  const double lh = m.height / m.scale;
  const double upper_w = std::min(clamp(0.62 * lw, 640, 1280), lw);
  const double upper_h = std::min(clamp(0.8 * lh, 420, 940), lh);
  const double lower_w = std::min({clamp(0.42 * lw, 480, 860), lw, upper_w});
  const double lower_h = std::min({clamp(0.5 * lh, 360, 640), lh, upper_h});
  // std::max(NaN, 1) keeps NaN in some orders; spell the raise out.
  auto fit = [](double v, double lo, double hi) {
    if (!(v >= 1)) v = 1;
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
  };
  return {fit(width, lower_w, upper_w), fit(height, lower_h, upper_h)};
}

// The size is logical, so the scale turns it into physical pixels first. For 800x600 on a
// 3840x2160 monitor at (1920, 0) with scale 2, the offsets are 1120 and 480 and the result is
// (3040, 480). A window larger than the monitor gets negative offsets.
Point centre_on(const Monitor& m, double width, double height) {
  const double dx = (static_cast<double>(m.width) - m.scale * width) / 2;
  const double dy = (static_cast<double>(m.height) - m.scale * height) / 2;
  return Point{add_sat(m.x, round_sat(dx)), add_sat(m.y, round_sat(dy))};
}

// Right and bottom edges are exclusive, so a cursor on the border of two adjacent monitors belongs
// to one of them. Without a match the first monitor is used. The result points into the vector and
// is valid only as long as that is.
const Monitor* monitor_under(const std::vector<Monitor>& monitors, std::optional<std::pair<double, double>> cursor) {
  if (cursor) {
    for (const auto& m : monitors) {
      const double x0 = m.x, y0 = m.y, x1 = x0 + m.width, y1 = y0 + m.height;
      if (cursor->first >= x0 && cursor->first < x1 && cursor->second >= y0 && cursor->second < y1) return &m;
    }
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

Placement fit_popout_size_on(const std::vector<Monitor>& monitors, std::optional<std::pair<double, double>> cursor,
                             double width, double height) {
  const Monitor* chosen = monitor_under(monitors, cursor);
  if (!chosen) {
    // With no monitor to measure, fixed limits apply and the position stays unset. The constant
    // comes first in std::max, so a NaN width or height turns into the minimum.
    return Placement{std::min(3840.0, std::max(320.0, width)), std::min(2160.0, std::max(240.0, height)), std::nullopt};
  }
  const double lw = chosen->width / chosen->scale;
  const double lh = chosen->height / chosen->scale;
  // The minimum wins over the monitor: a logical width of 300 still gives a window 320 wide.
  const double w = std::min(std::max(lw, 320.0), std::max(320.0, width));
  const double h = std::min(std::max(lh, 240.0), std::max(240.0, height));
  return Placement{w, h, centre_on(*chosen, w, h)};
}

// On one 1920x1080 monitor at scale 1, a 400x300 request with x = 1800 and no y lands at (1520,
// 390): x is pulled back to keep the right edge on screen, y is centred.
PopupGeometry popup_geometry(const std::vector<Monitor>& monitors, const PopupRequest& request, int default_width,
                             int default_height) {
  constexpr int kMin = 100;
  PopupGeometry g;
  g.width = std::max(kMin, request.width.value_or(default_width));
  g.height = std::max(kMin, request.height.value_or(default_height));
  // Monitors come in physical pixels; a page speaks in logical ones.
  struct Area {
    double x, y, w, h;
  };
  std::vector<Area> areas;
  for (const auto& m : monitors) {
    const double s = m.scale > 0 ? m.scale : 1;
    areas.push_back({m.x / s, m.y / s, m.width / s, m.height / s});
  }
  const Area* on = areas.empty() ? nullptr : &areas.front();
  if (request.x || request.y) {
    const double px = request.x.value_or(0), py = request.y.value_or(0);
    // Each origin is divided by its own scale, so areas may overlap or leave gaps. In an overlap
    // the last monitor listed wins; in a gap the first monitor stays chosen.
    for (const auto& a : areas)
      if (px >= a.x && px < a.x + a.w && py >= a.y && py < a.y + a.h) on = &a;
  }
  if (on) {
    g.width = std::min(g.width, std::max(kMin, static_cast<int>(on->w)));
    g.height = std::min(g.height, std::max(kMin, static_cast<int>(on->h)));
  }
  // Without any coordinate the position stays unset, but the size has already been limited to the
  // first monitor.
  if (!request.x && !request.y) return g;
  if (!on) {
    g.position = Point{std::max(0, request.x.value_or(0)), std::max(0, request.y.value_or(0))};
    return g;
  }
  // A coordinate left out centres the window on that axis.
  auto place = [](std::optional<int> want, double start, double length, int size) {
    // Never below start, which std::clamp requires; a window longer than the area begins at its
    // near edge.
    const double hi = std::max(start, start + length - size);
    const double v = want ? static_cast<double>(*want) : start + (length - size) / 2;
    return static_cast<std::int32_t>(std::lround(std::clamp(v, start, hi)));
  };
  g.position = Point{place(request.x, on->x, on->w, g.width), place(request.y, on->y, on->h, g.height)};
  return g;
}

// Text without a usable host comes back unchanged, so the result need not be a host. An authority
// "Host:8443" gives "host"; a bracketed IPv6 host keeps its brackets and its case.
std::string url_host(std::string_view text) {
  // scheme ":" "//" authority; the authority runs to the next "/", "?" or "#".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(text);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::string(text);
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::string(text);
  rest.remove_prefix(2);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user part, so an earlier one inside that part is not taken for the start
  // of the host.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::string(text);
    host = auth.substr(0, close + 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  if (host.empty()) return std::string(text);
  std::string out(host);
  // Domains are held in lower case by URL parsers.
  if (out.front() != '[') std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool set_host(WindowHost* h) {
  WindowHost* expected = nullptr;
  return g_host.compare_exchange_strong(expected, h);
}
WindowHost* host() { return g_host.load(); }

Placement fit_popout_size(WindowHost& h, double width, double height) {
  return fit_popout_size_on(h.monitors(), h.cursor_position(), width, height);
}

// True when no window reports the focus, also with no windows at all; a failed query counts as not
// focused.
bool probe_all_windows(WindowHost& h) {
  for (const auto& label : h.labels()) {
    auto f = h.has_focus(label);
    if (f && *f) return false;
  }
  return true;
}

void remember_argv(int argc, char** argv) {
  auto& v = saved_argv();
  v.assign(argv, argv + argc);
}

// execv replaces the process image and returns only on failure. Going through /proc/self/exe makes
// the restart independent of argv[0] and the current directory. The pointers lead into the saved
// strings, which are never freed.
void restart_program() {
  std::vector<char*> args;
  for (auto& a : saved_argv()) args.push_back(a.data());
  if (args.empty()) args.push_back(const_cast<char*>("halm"));
  args.push_back(nullptr);
  // Buffered output would be lost with the old image, so it is written out first.
  std::fflush(nullptr);
  ::execv("/proc/self/exe", args.data());
  std::perror("halm: restart failed");
  std::_Exit(1);
}

}  // namespace halm::windows
