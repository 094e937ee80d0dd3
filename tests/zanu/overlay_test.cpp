// Popout overlays: titles, labels, placement and the hand-over script, with a
// recording window host; the literal is checked by evaluating it in node.
#include "zanu/overlay.h"

#include <fmt/format.h>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "zanu_env.h"

namespace halm::zanu {
namespace {

// A window host that records what the command asks of it.
class RecordingHost : public windows::WindowHost {
 public:
  std::vector<windows::Monitor> mons;
  std::optional<std::pair<double, double>> cursor;
  // Labels the fake reports as existing. build_window adds nothing here, so a test can build the
  // same label again, and only the test decides what counts as open.
  std::vector<std::string> open;
  bool focused_elsewhere = true;  // some window of the app has the focus
  std::vector<std::string> calls;
  // Settings of the last build that succeeded; empty when there has been none since the test began
  // or reset it.
  std::optional<windows::WindowBuild> built;

  std::vector<std::string> labels() override { return open; }
  bool exists(const std::string& l) override { return std::find(open.begin(), open.end(), l) != open.end(); }
  std::expected<bool, std::string> is_visible(const std::string&) override { return true; }
  std::expected<std::string, std::string> native_handle(const std::string&) override { return "0"; }
  std::expected<std::optional<windows::Monitor>, std::string> current_monitor(const std::string&) override {
    return std::nullopt;
  }
  std::vector<windows::Monitor> monitors() override { return mons; }
  std::optional<std::pair<double, double>> cursor_position() override { return cursor; }
  // Only the label is recorded, not the numbers. The expected call lists hold no size entry, so
  // they also show that the size travels with the build.
  void set_size(const std::string& l, double, double) override { calls.push_back("size " + l); }
  void set_position(const std::string& l, windows::Point p) override {
    calls.push_back(fmt::format("move {} {} {}", l, p.x, p.y));
  }
  void show(const std::string& l) override { calls.push_back("show " + l); }
  std::expected<void, std::string> focus(const std::string& l) override {
    calls.push_back("focus " + l);
    return {};
  }
  // Only main can report focus, so clearing the flag makes the whole app look as if it were in the
  // background.
  std::expected<bool, std::string> has_focus(const std::string& l) override {
    return focused_elsewhere && l == "main";
  }
  std::expected<void, std::string> close(const std::string&) override { return {}; }
  std::expected<void, std::string> build_window(windows::WindowBuild b) override {
    // One label fails on purpose, before anything is recorded, so calls and built keep their
    // earlier contents.
    if (b.label == "popout-broken") return std::unexpected(std::string("no display"));
    calls.push_back("build " + b.label);
    built = b;
    return {};
  }
  // Runs the function at once on the calling thread, so its effects are recorded before this
  // returns and no test has to wait.
  bool post_to_main(std::function<void()> fn) override {
    fn();
    return true;
  }
};

windows::Monitor monitor(std::uint32_t w, std::uint32_t h, double scale, std::int32_t x = 0, std::int32_t y = 0) {
  windows::Monitor m;
  m.width = w;
  m.height = h;
  m.scale = scale;
  m.x = x;
  m.y = y;
  return m;
}

TEST(Overlay, TitleTable) {
  struct Case {
    std::optional<std::string> title;
    std::string window;
  } cases[] = {
      {std::nullopt, "Halm"},
      {" \t\x01\x7f \u00a0", "Halm"},
      {std::string(70, 'x'), std::string(60, 'x') + " — Halm"},
      {"Notes\x01pad", "Notes pad — Halm"},
      {"  Board  ", "Board — Halm"},
      {std::string(59, 'a') + " b", std::string(59, 'a') + " — Halm"},
      {"\u00e9" + std::string(70, 'e'), "\u00e9" + std::string(59, 'e') + " — Halm"},
      {"tab\u0085next", "tab next — Halm"},
  };
  // Control characters act as spaces, the ends are trimmed, and a title with nothing left gives
  // plain Halm. The cut at 60 counts characters, not bytes: é and 59 e's survive. Trimming also
  // follows the cut: 59 a's, a space and b lose the b, then the space.
  for (const auto& c : cases) EXPECT_EQ(popout_window_title(c.title), c.window) << c.title.value_or("<none>");
}

TEST(Overlay, PlacementTable) {
  struct Case {
    std::vector<windows::Monitor> mons;
    std::optional<std::pair<double, double>> cursor;
    double w, h;
    std::optional<windows::Point> at;
  } cases[] = {
      {{monitor(1920, 1080, 1)}, std::nullopt, 806.4, 540, windows::Point{557, 270}},
      {{monitor(2560, 1440, 1.25)}, std::pair{10.0, 10.0}, 860, 576, windows::Point{743, 360}},
      {{monitor(800, 600, 1)}, std::nullopt, 480, 360, windows::Point{160, 120}},
      {{}, std::pair{1.0, 1.0}, 720, 560, std::nullopt},
      {{monitor(400, 300, 1)}, std::nullopt, 400, 300, windows::Point{0, 0}},
      // The monitor under the cursor, not the first one.
      {{monitor(800, 600, 1), monitor(1920, 1080, 1, 800, 0)}, std::pair{900.0, 5.0}, 806.4, 540,
       windows::Point{1357, 270}},
      {{monitor(800, 600, 1), monitor(1920, 1080, 1, 800, 0)}, std::pair{2720.0, 5.0}, 480, 360,
       windows::Point{160, 120}},
  };
  // The expected sizes fit 42% of the width and half the height in scaled units, held between
  // limits and within the monitor. 1920x1080 gives 806.4 by 540, with x at (1920 - 806.4) / 2 =
  // 556.8, rounded to 557. At scale 1.25, 2560 becomes 2048, the width stops at 860, which is 1075
  // physical pixels, and x is 742.5, rounded to 743. A cursor at 2720 sits on the right edge, 800
  // + 1920, which is already outside, so the first monitor is used.
  for (const auto& c : cases) {
    auto p = overlay_placement_on(c.mons, c.cursor);
    EXPECT_DOUBLE_EQ(p.width, c.w);
    EXPECT_DOUBLE_EQ(p.height, c.h);
    EXPECT_EQ(p.position, c.at);
  }
}

TEST(Overlay, ContentAddress) {
  // Escaping works on UTF-8 bytes, so é becomes two escapes. The slash is escaped too, while
  // letters, digits and -._~ pass unchanged.
  EXPECT_EQ(popout_content_url("a b/\u00e9-._~Z9"), "halm://localhost/index.html?popout=a%20b%2F%C3%A9-._~Z9");
}

TEST(Overlay, LabelsAndWindowSettings) {
  RecordingHost host;
  host.mons = {monitor(1920, 1080, 1)};
  host.open = {"main"};  // the main window has the focus
  // A label needs the exact lower-case prefix with its hyphen. Nothing has to follow the hyphen,
  // as the accepted label below shows.
  for (const char* bad : {"popout", "Popout-x", "main", ""}) {
    auto r = pop_overlay(&host, {"id", bad, "{}", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(r.error(), fmt::format("invalid popout label '{}'", bad));
  }
  EXPECT_TRUE(host.calls.empty());

  // A requested 100x100 is raised to the 320x240 minimum that goes with an explicit size.
  ASSERT_TRUE(pop_overlay(&host, {"i 1", "popout-", "P", std::string("Board"), 100.0, 100.0}));
  ASSERT_TRUE(host.built);
  EXPECT_EQ(host.built->title, "Board — Halm");
  EXPECT_EQ(host.built->url, "halm://localhost/index.html?popout=i%201");
  EXPECT_EQ(host.built->width, 320);
  EXPECT_EQ(host.built->height, 240);
  EXPECT_EQ(host.built->min_size, (std::pair{320.0, 240.0}));
  EXPECT_FALSE(host.built->visible);
  EXPECT_EQ(host.built->kind, windows::WindowKind::App);
  EXPECT_EQ(host.built->init_scripts,
            (std::vector<std::string>{"window.sessionStorage.setItem('halm:popout-payload', \"P\");"}));
  // The window is built hidden, moved and only then shown, so it does not appear first in some
  // other place. The position is (1920 - 320) / 2 = 800 and (1080 - 240) / 2 = 420.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"build popout-", "move popout- 800 420", "show popout-",
                                                  "focus popout-"}));

  // A requested size counts only when both numbers are present and positive; NaN fails too.
  // Otherwise the monitor decides, and the larger 360x280 minimum applies.
  for (auto [w, h] : {std::pair<std::optional<double>, std::optional<double>>{0.0, 300.0},
                      {500.0, std::nullopt},
                      {-5.0, 300.0},
                      {std::nan(""), 300.0}}) {
    host.calls.clear();
    // Without the reset, settings left from the previous round could satisfy the checks.
    host.built.reset();
    ASSERT_TRUE(pop_overlay(&host, {"x", "popout-size", "{}", std::nullopt, w, h}));
    EXPECT_DOUBLE_EQ(host.built->width, 806.4);
    EXPECT_EQ(host.built->min_size, (std::pair{360.0, 280.0}));
    EXPECT_EQ(host.built->title, "Halm");
  }
  host.calls.clear();
  // An oversized request is cut to the monitor, 1920x1080.
  ASSERT_TRUE(pop_overlay(&host, {"x", "popout-big", "{}", std::nullopt, 5000.0, 5000.0}));
  EXPECT_DOUBLE_EQ(host.built->width, 1920);
  EXPECT_DOUBLE_EQ(host.built->height, 1080);
  EXPECT_EQ(pop_overlay(&host, {"x", "popout-broken", "{}", std::nullopt, std::nullopt, std::nullopt}).error(),
            "popout window failed: no display");
}

TEST(Overlay, AnOpenLabelIsOnlyFocusedAndTheBackgroundKeepsItsFocus) {
  RecordingHost host;
  host.mons = {monitor(1920, 1080, 1)};
  host.open = {"main", "popout-a"};
  host.focused_elsewhere = false;  // the app is in the background
  // For a label already open, the new payload, title and size have no effect: the one call is
  // focus, even with the app in the background.
  ASSERT_TRUE(pop_overlay(&host, {"a", "popout-a", "new payload", std::string("New"), 900.0, 700.0}));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"focus popout-a"}));
  EXPECT_FALSE(host.built);
  host.calls.clear();
  ASSERT_TRUE(pop_overlay(&host, {"b", "popout-b", "{}", std::nullopt, std::nullopt, std::nullopt}));
  // In the background a new window is built without focus, and the focus call that would otherwise
  // follow show is left out.
  EXPECT_FALSE(host.built->focus);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"build popout-b", "move popout-b 557 270", "show popout-b"}));
  host.focused_elsewhere = true;
  ASSERT_TRUE(pop_overlay(&host, {"c", "popout-c", "{}", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(host.built->focus);
}

TEST(Overlay, TheHandOverLiteralEvaluatesToThePayload) {
  halm::testing::TempDir dir;
  // Payloads with a NUL need an explicit length, or the string would end there. The split literal
  // keeps the digit 1 out of the octal escape.
  const std::vector<std::string> payloads = {
      "plain",
      "{\"q\":\"double \\\" and single ' quotes\"}",
      "back\\slash \\u0041 \\0 \\x41",
      "cr\r\nlf\n tab\t",
      std::string("nul\0end", 7),
      std::string("nul before digit\0" "1", 18),
      "line\u2028para\u2029sep",
      "e\u0301 a\u0308 \u200d zero-width",
      "\x01\x1f\x7f\u0085\u00ad",
      "emoji 😀 and 𝄞",
      "</script><script>alert(1)</script>",
      "",
  };
  for (const auto& p : payloads) {
    const auto file = dir / "literal.js";
    // Binary mode keeps line ends as written. The temporary stream closes at the end of this
    // statement, so node reads a complete file. The eval inherits strict mode, where an octal
    // escape such as \01 is a syntax error, so a NUL before a digit needs another form.
    std::ofstream(file, std::ios::binary) << js_string_literal(p);
    auto r = halm::testing::run_tool(
        {"node", "-e",
         "'use strict'; const fs = require('fs');"
         "process.stdout.write(JSON.stringify(eval(fs.readFileSync(process.argv[1], 'utf8'))));",
         file.string()},
        true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out).get<std::string>(), p) << js_string_literal(p);
  }
  EXPECT_EQ(js_string_literal("a\"b\\c\r\n\t"), R"("a\"b\\c\r\n\t")");
  EXPECT_EQ(js_string_literal(std::string("\0x", 2)), R"("\0x")");
  // Combining marks and line separators are written as code point escapes; a single quote needs
  // none inside double quotes.
  EXPECT_EQ(js_string_literal("e\u0301\u2028'"), "\"e\\u{301}\\u{2028}'\"");
}

}  // namespace
}  // namespace halm::zanu
