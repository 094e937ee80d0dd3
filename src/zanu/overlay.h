// A view of the page moved into a popout window of its own, with its state
// handed over through the new window's session storage.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/windows.h"

namespace halm::zanu {

// "{title} — Halm" from the page's title (controls as spaces, trimmed, at most
// 60 characters), or "Halm".
std::string popout_window_title(const std::optional<std::string>& title);
// A double-quoted JavaScript string literal that evaluates to exactly `text`.
std::string js_string_literal(std::string_view text);
// The script that stores the payload under "halm:popout-payload" before the page runs.
std::string popout_handover_script(std::string_view payload);
// The app's start page with "?popout=" and the percent-encoded instance id.
std::string popout_content_url(std::string_view instance_id);
// A size derived from the monitor under the cursor, centred on it.
windows::Placement overlay_placement_on(const std::vector<windows::Monitor>& monitors,
                                        std::optional<std::pair<double, double>> cursor);

struct Overlay {
  std::string instance_id;
  std::string label;
  std::string payload;
  std::optional<std::string> title;
  std::optional<double> width;
  std::optional<double> height;
};
// `pop_overlay`: builds, places and shows the popout (or focuses the one
// already open under the label).
std::expected<void, std::string> pop_overlay(windows::WindowHost* host, const Overlay& o);

}  // namespace halm::zanu
