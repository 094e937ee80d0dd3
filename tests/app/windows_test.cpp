/*
 * Checks the window rules as plain functions: they take labels, origins, monitors and requested
 * sizes as values and return a decision or a geometry, so no window is opened. Most tests walk a
 * table of cases and stream the input into the failure message. Popout sizing runs in two steps,
 * first fitting the size to a monitor and then centring that fitted size on it. Sizes are in
 * logical pixels, while a popout's centred position is in the monitor's physical pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/windows.h"

using namespace halm::windows;

// Prefixes match with their hyphen and in exact case: "popout-" alone passes, "popout" and
// "Popout-x" do not. An app window label is either exactly "main" or a popout id, so "mainx" and
// "authpopout-1" fall outside.
TEST(Labels, PopoutAndMcpAppPrefixes) {
  EXPECT_TRUE(is_popout_id("popout-"));
  EXPECT_TRUE(is_popout_id("popout-x"));
  EXPECT_FALSE(is_popout_id("popout"));
  EXPECT_FALSE(is_popout_id("main"));
  EXPECT_FALSE(is_popout_id("Popout-x"));
  EXPECT_TRUE(is_mcpapp_label("mcpapp-"));
  EXPECT_FALSE(is_mcpapp_label("mcpapp"));
  EXPECT_FALSE(is_mcpapp_label("MCPAPP-x"));
  EXPECT_TRUE(is_app_window_label("main"));
  EXPECT_TRUE(is_app_window_label("popout-a"));
  for (const char* l : {"popup-1", "authpopout-1", "mcpapp-1", "mainx", ""}) EXPECT_FALSE(is_app_window_label(l)) << l;
}

// The grant needs three things at once: the label "main", the app's own origin and audio capture.
// Each refused row breaks at least one of them, and a popout on the app origin is still refused.
TEST(Permissions, MicrophoneOnlyForTheMainWindowOnTheAppOrigin) {
  const std::string app = "halm://app";
  struct Case {
    const char* label;
    const char* origin;
    PermissionKind kind;
    bool granted;
  } cases[] = {
      {"main", "halm://app", PermissionKind::AudioCapture, true},
      {"main", "halm://app", PermissionKind::VideoCapture, false},
      {"main", "halm://app", PermissionKind::DisplayCapture, false},
      {"main", "halm://app", PermissionKind::Other, false},
      {"main", "https://example.org", PermissionKind::AudioCapture, false},
      {"main", "", PermissionKind::AudioCapture, false},
      {"popout-a", "halm://app", PermissionKind::AudioCapture, false},
      {"authpopout-1", "halm://app", PermissionKind::AudioCapture, false},
      {"popup-1", "https://example.org", PermissionKind::AudioCapture, false},
      {"mcpapp-1", "halm://app", PermissionKind::AudioCapture, false},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_permission(c.label, c.origin, app, c.kind), c.granted) << c.label << " " << c.origin;
  // Both origins are empty and therefore equal, yet the answer must be no: an unset app origin may
  // not match a page without an origin.
  EXPECT_FALSE(grant_permission("main", "", "", PermissionKind::AudioCapture));
}

// On a 1920x1080 monitor at scale 1 the bounds seen here are 806.4 to 1190.4 wide (42% and 62%)
// and 540 to 864 high (50% and 80%). A request between them, such as 1000x700, is kept.
TEST(FitPopout, SizeAndCentre) {
  struct Case {
    Monitor m;
    double w, h;
    double ew, eh;
    Point pos;
  } cases[] = {
      {{1920, 1080, 0, 0, 1}, 500, 300, 806.4, 540, {557, 270}},
      {{1920, 1080, 0, 0, 1}, 2000, 2000, 1190.4, 864, {365, 108}},
      {{1920, 1080, 0, 0, 1}, 0, 0, 806.4, 540, {557, 270}},  // raised to 1, then to the lower bound
      {{1920, 1080, 0, 0, 1}, 1000, 700, 1000, 700, {460, 190}},
      {{1920, 1080, 1920, -100, 1}, 1000, 700, 1000, 700, {2380, 90}},  // the monitor's own corner counts
  };
  for (const auto& c : cases) {
    auto [w, h] = fit_popout_dims(c.m, c.w, c.h);
    EXPECT_NEAR(w, c.ew, 1e-9) << c.w << "x" << c.h;
    EXPECT_NEAR(h, c.eh, 1e-9) << c.w << "x" << c.h;
    // The centre is worked out from the fitted size, not the requested one, and rounded to whole
    // pixels: (1920 - 806.4) / 2 = 556.8 gives x = 557.
    EXPECT_EQ(centre_on(c.m, w, h), c.pos) << c.w << "x" << c.h;
  }
}

// Here 42% of the logical width would be only 268.8, so a fixed floor of 480 takes over. The
// height ends at the full 360 whatever was asked, since a window may not be taller than the
// logical screen.
TEST(FitPopout, SmallHiDpiMonitorKeepsHeightAtLogicalHeight) {
  const Monitor m{1280, 720, 0, 0, 2};  // logical 640 x 360
  for (double req : {0.0, 100.0, 500.0, 5000.0}) {
    auto [w, h] = fit_popout_dims(m, req, req);
    EXPECT_GE(w, 480);
    EXPECT_LE(w, 640);
    EXPECT_EQ(h, 360);
  }
}

// Ordered comparisons with NaN are false, so a careless clamp could hand it through as a window
// size. The result must equal that of a request of 0x0.
TEST(FitPopout, NotANumberRequestFallsToLowerBound) {
  auto [w, h] = fit_popout_dims(Monitor{1920, 1080, 0, 0, 1}, std::nan(""), std::nan(""));
  EXPECT_NEAR(w, 806.4, 1e-9);
  EXPECT_NEAR(h, 540, 1e-9);
}

TEST(FitPopoutSize, PlacementOfANewPopout) {
  struct Case {
    std::vector<Monitor> monitors;
    std::optional<std::pair<double, double>> cursor;
    double w, h;
    Placement expect;
  } cases[] = {
      {{}, std::nullopt, 100, 5000, {320, 2160, std::nullopt}},
      {{}, std::nullopt, 9000, 10, {3840, 240, std::nullopt}},
      {{{2560, 1440, 0, 0, 1.25}}, std::pair{10.0, 10.0}, 3000, 500, {2048, 500, Point{0, 408}}},
      // Cursor on the second monitor; edges: left/top inclusive, right/bottom exclusive.
      {{{1920, 1080, 0, 0, 1}, {1920, 1080, 1920, 0, 1}}, std::pair{1920.0, 0.0}, 1000, 600, {1000, 600, Point{2380, 240}}},
      {{{1920, 1080, 0, 0, 1}, {1920, 1080, 1920, 0, 1}}, std::pair{1919.0, 1079.0}, 1000, 600, {1000, 600, Point{460, 240}}},
      // Cursor outside every monitor: the first one.
      {{{1920, 1080, 0, 0, 1}, {1920, 1080, 1920, 0, 1}}, std::pair{-5.0, -5.0}, 1000, 600, {1000, 600, Point{460, 240}}},
      {{{1920, 1080, 0, 0, 1}}, std::nullopt, 10, 10, {320, 240, Point{800, 420}}},
  };
  for (const auto& c : cases) {
    auto p = fit_popout_size_on(c.monitors, c.cursor, c.w, c.h);
    EXPECT_NEAR(p.width, c.expect.width, 1e-9);
    EXPECT_NEAR(p.height, c.expect.height, 1e-9);
    EXPECT_EQ(p.position, c.expect.position);
  }
}

// The centre would be max - 10 + (100 - 10) / 2 = max + 35, beyond the 32-bit range. It must stop
// at the maximum and not wrap to a negative place.
TEST(FitPopoutSize, CentreSaturatesToI32) {
  const Monitor m{100, 100, std::numeric_limits<std::int32_t>::max() - 10, 0, 1};
  EXPECT_EQ(centre_on(m, 10, 10).x, std::numeric_limits<std::int32_t>::max());
}

// The host comes back in lower case without user, password or port, and an IPv6 host keeps its
// brackets. Text that yields no host, such as a mailto or file URL, is returned as it came.
TEST(UrlHost, HostOrTheTextUnchanged) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://example.com/a?b", "example.com"},
      {"http://Example.COM:8080/", "example.com"},
      {"http://user:pw@host.test/x", "host.test"},
      {"http://127.0.0.1:9878/mcp", "127.0.0.1"},
      {"http://[::1]:8080/x", "[::1]"},
      {"not a url", "not a url"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.in), c.out) << c.in;
}

// A page's new window: its requested size and place, kept on the screen.
TEST(Windows, PopupGeometryHonoursTheRequestWithinTheScreen) {
  const std::vector<Monitor> one = {{1920, 1080, 0, 0, 1.0}};
  const std::vector<Monitor> two = {{1920, 1080, 0, 0, 1.0}, {2560, 1440, 3840, 0, 2.0}};  // the second: 1280x720 logical at 1920
  using P = std::optional<Point>;
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    PopupRequest req;
    int w, h;
    P pos;
  } cases[] = {
      {"nothing asked: the default size, placed by the window manager", one, {}, 1000, 760, std::nullopt},
      {"size and place as asked", one, {100, 50, 500, 400}, 500, 400, Point{100, 50}},
      {"a size larger than the screen is cut to it", one, {{}, {}, 5000, 3000}, 1920, 1080, std::nullopt},
      {"a tiny size is raised to 100", one, {{}, {}, 10, 20}, 100, 100, std::nullopt},
      {"a place past the right and bottom edges is pulled back", one, {1800, 1000, 500, 400}, 500, 400, Point{1420, 680}},
      {"a place before the edges is pushed in", one, {-300, -20, 500, 400}, 500, 400, Point{0, 0}},
      {"one coordinate asked: the other is centred", one, {{}, 100, 500, 400}, 500, 400, Point{710, 100}},
      {"the monitor holding the point, in its logical pixels", two, {2000, 10, 2000, 300}, 1280, 300, Point{1920, 10}},
      {"no monitor: the request, off the negative side", {}, {-5, 7, 640, 480}, 640, 480, Point{0, 7}},
  };
  for (const auto& c : cases) {
    const auto g = popup_geometry(c.monitors, c.req, 1000, 760);
    EXPECT_EQ(g.width, c.w) << c.name;
    EXPECT_EQ(g.height, c.h) << c.name;
    EXPECT_EQ(g.position, c.pos) << c.name;
  }
}
