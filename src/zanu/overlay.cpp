/*
 * Turns a view of the page into a window of its own. pop_overlay checks the label, focuses the
 * window already open under it, or else settles size and position and has the host build, place
 * and show a new one. The new page gets its state in two parts: the instance id in the URL's
 * query, and the payload through a start script that js_string_literal quotes.
 */
#include "zanu/overlay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "config/app_context.h"  // the app's origin (a constant; nothing of config is linked)
#include "zanu/proxy.h"

namespace halm::zanu {

std::string popout_window_title(const std::optional<std::string>& title) {
  if (!title) return "Halm";
  std::string plain;
  // decode_char moves i past the character it read, so the loop has no step of its own.
  for (std::size_t i = 0; i < title->size();) {
    const char32_t c = text::decode_char(*title, i);
    text::append_utf8(plain, (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ? U' ' : c);
  }
  // Trimming comes before the cut so that leading blanks do not use up the 60 characters; the cut
  // can leave a blank at the new end, hence the second trim.
  std::string_view t = text::trim(plain);
  t = text::prefix_chars(t, 60);
  t = text::trim_end(t);
  if (t.empty()) return "Halm";
  return fmt::format("{} — Halm", t);
}

std::string js_string_literal(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = text::decode_char(s, i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0':
        // "\0" before a digit would read as an old octal escape.
        out += (i < s.size() && s[i] >= '0' && s[i] <= '9') ? "\\u{0}" : "\\0";
        continue;
      default:
        break;
    }
    if (text::debug_escapes(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else text::append_utf8(out, c);
  }
  out += '"';
  return out;
}

std::string popout_handover_script(std::string_view payload) {
  return fmt::format("window.sessionStorage.setItem('halm:popout-payload', {});", js_string_literal(payload));
}

std::string popout_content_url(std::string_view instance_id) {
  return fmt::format("{}/index.html?popout={}", config::kAppOrigin, text::percent_encode(instance_id));
}

windows::Placement overlay_placement_on(const std::vector<windows::Monitor>& monitors,
                                        std::optional<std::pair<double, double>> cursor) {
  const windows::Monitor* m = windows::monitor_under(monitors, cursor);
  if (!m) return windows::Placement{720, 560, std::nullopt};
  const double lw = m->width / m->scale, lh = m->height / m->scale;
  auto at_most = [](double v, double limit) {
    const double r = std::min(v, limit);
    return std::isnan(r) ? v : r;
  };
  // Works in logical pixels: 1920x1080 at scale 1 gives 806.4 by 540, while at scale 2 it is
  // 960x540 and both minimums apply, giving 480 by 360. The monitor's own size comes last, so it
  // wins over the minimums on a tiny screen.
  const double w = at_most(std::clamp(0.42 * lw, 480.0, 860.0), lw);
  const double h = at_most(std::clamp(0.5 * lh, 360.0, 640.0), lh);
  return windows::Placement{w, h, windows::centre_on(*m, w, h)};
}

std::expected<void, std::string> pop_overlay(windows::WindowHost* host, const Overlay& o) {
  if (o.label.size() < 7 || !o.label.starts_with("popout-"))
    return std::unexpected(fmt::format("invalid popout label '{}'", o.label));
  const std::string title = popout_window_title(o.title);
  if (!host) return std::unexpected(std::string("popout window failed: there is no window system"));
  const bool background = windows::probe_all_windows(*host);
  if (host->exists(o.label)) {
    (void)host->focus(o.label);
    return {};
  }
  // The page's size counts only when both sides are given and positive; it also selects the
  // smaller minimum size below.
  const bool sized = o.width && o.height && *o.width > 0 && *o.height > 0;
  const windows::Placement place = sized ? windows::fit_popout_size(*host, *o.width, *o.height)
                                         : overlay_placement_on(host->monitors(), host->cursor_position());
  windows::WindowBuild b;
  b.label = o.label;
  b.url = popout_content_url(o.instance_id);
  b.title = title;
  b.width = place.width;
  b.height = place.height;
  b.min_size = sized ? std::pair{320.0, 240.0} : std::pair{360.0, 280.0};
  // Built hidden, so that the window is already in its place when show makes it visible.
  b.visible = false;
  b.focus = !background;
  b.init_scripts = {popout_handover_script(o.payload)};
  b.kind = windows::WindowKind::App;
  if (auto r = host->build_window(std::move(b)); !r) return std::unexpected("popout window failed: " + r.error());
  if (place.position) host->set_position(o.label, *place.position);
  host->show(o.label);
  if (!background) (void)host->focus(o.label);
  return {};
}

}  // namespace halm::zanu
