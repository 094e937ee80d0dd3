// The shell's layers in the real window: focus mode (Ctrl+Shift+F, left with
// Escape), a one-minute focus block run out by moving the page's clock, the
// configuration viewer, Ctrl+, landing on the Settings Map, the Diagnostics
// dashboard live while a photo folder is ingested, the web process going
// quiet once the dashboard is hidden, and the two test-bridge events (the
// page store self-test and a DOM screenshot). One program start serves all.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e/xkeys.h"
#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

// Sends a core event to the page the way the core delivers one.
void deliver(Session& s, const std::string& event, const json& payload) {
  s.script("window.__halmIpcDeliver.event(arguments[0], arguments[1])", {event, payload});
}

std::string toast_text(Session& s) {
  return s.text("const t = document.querySelector('.toast .toast-text'); return t ? t.textContent : ''");
}

// Field `n` (1-based, as proc(5) numbers them) of /proc/<pid>/stat.
std::string stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  if (n == 2) return line.substr(line.find('(') + 1, close - line.find('(') - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string f;
  for (int i = 3; i <= n && (rest >> f); ++i) {
  }
  return f;
}

// The web processes the program started (WebKit names them WebKitWebProcess).
std::vector<pid_t> web_processes(pid_t app) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (stat_field(pid, 4) == std::to_string(app) && stat_field(pid, 2).rfind("WebKitWebProces", 0) == 0) out.push_back(pid);
  }
  return out;
}

// User plus system CPU time of the processes, in clock ticks.
long long cpu_ticks(const std::vector<pid_t>& pids) {
  long long t = 0;
  for (pid_t p : pids) {
    try {
      t += std::stoll(stat_field(p, 14)) + std::stoll(stat_field(p, 15));
    } catch (...) {
    }
  }
  return t;
}

// Percent of one core the processes used over `secs`.
double cpu_percent(const std::vector<pid_t>& pids, int secs) {
  const long long a = cpu_ticks(pids);
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const long long b = cpu_ticks(pids);
  return 100.0 * static_cast<double>(b - a) / (static_cast<double>(sysconf(_SC_CLK_TCK)) * secs);
}

bool make_photos(const fs::path& dir, int from, int to, const std::map<std::string, std::string>& env) {
  fs::create_directories(dir);
  for (int i = from; i < to; ++i) {
    const std::string colour = "rgb(" + std::to_string((i * 37) % 256) + "," + std::to_string((i * 91) % 256) + ",120)";
    Child c({"convert", "-size", "96x64", "xc:" + colour, (dir / ("shot" + std::to_string(i) + ".jpg")).string()}, env);
    if (c.wait(std::chrono::seconds(60)).exit_code != 0) return false;
  }
  return true;
}

}  // namespace

TEST(ShellLayersEndToEnd, FocusConfigSettingsMapDashboardAndBridgeEvents) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_FALSE(s.open_first_doc().empty());

  {
    SCOPED_TRACE("the left panel's Tools view and the open-document dialog");
    s.script("document.querySelector('.lp-rail [aria-label=Tools]').click()");
    ASSERT_TRUE(s.wait_for("return (document.querySelector('.lp-tools h4') || {}).textContent || ''", "DOCUMENT"));
    EXPECT_TRUE(s.script("return document.querySelectorAll('.lp-tools .lang-grid button').length > 0 && !!document.querySelector('.lp-tools input[placeholder=\"Other...\"]')").get<bool>());
    // The built-in Bug Reporter comes first; the seeded insights agent is tagged for documents, so it is listed here; schedule-meeting is not.
    EXPECT_EQ(s.script("return [...document.querySelectorAll('.lp-tools [aria-label=Agents] button')].map((b) => b.textContent)"), json::array({"Bug Reporter built-in", "insights"}));
    EXPECT_EQ(s.text("return document.querySelector('.lp-rail [aria-label=Import]').title"), "Import .docx / .pdf / .md (+ more with Pandoc)");
    app.keep_screenshot("shell-layers-tools");
    s.script("document.querySelector('.lp-rail [aria-label=Tools]').click()");
    // On a document the dialog lists the workspace's documents only.
    s.script("document.querySelector('.lp-rail [aria-label=\"Open document\"]').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.open-doc-list[data-filter=doc]')", true));
    EXPECT_EQ(s.script("const st = window.__halmTest.workspaceState(); return st.items.filter(id => id !== 'p-home' && st.packs[id] && (st.packs[id].canvasType || 'doc') === 'doc').length"),
              s.script("return document.querySelectorAll('.open-doc-list button').length"));
    app.keep_screenshot("shell-layers-open-document");
    ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.open-doc-list')", false));
  }

  {
    SCOPED_TRACE("focus mode: Ctrl+Shift+F hides the rails and shows the canvas header; Escape leaves it");
    EXPECT_TRUE(s.script("return !!document.querySelector('nav[aria-label=Apps]') && !!document.querySelector('.page-rail')").get<bool>());
    EXPECT_FALSE(s.script("return !!document.querySelector('.canvas-header')").get<bool>());
    ASSERT_TRUE(press_chord(app.display(), {"Control_L", "Shift_L"}, "f"));
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.app.focus .canvas-header')", true));
    EXPECT_FALSE(s.script("return !!document.querySelector('nav[aria-label=Apps]') || !!document.querySelector('.page-rail')").get<bool>());
    EXPECT_EQ(s.text("return document.querySelector('.canvas-header .surface-name').textContent"), "Document");
    EXPECT_EQ(s.text("return document.querySelector('.canvas-header .help-button').title"), "What can I do in Document?");
    EXPECT_TRUE(s.script("return !!document.querySelector('.hint-row .hint')").get<bool>());
    app.keep_screenshot("shell-layers-focus-mode");
    // The help button opens the canvas's capabilities; Escape closes the dialog first.
    s.script("document.querySelector('.canvas-header .help-button').click()");
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.overlay[aria-label=\"What can I do in Document?\"] .capabilities li')", true));
    app.keep_screenshot("shell-layers-help");
    ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.overlay[aria-label^=\"What can I do\"]')", false));
    EXPECT_TRUE(s.script("return !!document.querySelector('.app.focus')").get<bool>());
    ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
    EXPECT_TRUE(s.wait_for("return !document.querySelector('.app.focus') && !!document.querySelector('nav[aria-label=Apps]')", true));
    EXPECT_TRUE(s.script("return !!document.querySelector('.page-rail') && !!document.querySelector('.topbar .build')").get<bool>());
  }

  {
    SCOPED_TRACE("a one-minute focus block, run out by moving the page's clock");
    s.script("document.querySelector('.focus-toggle').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.focus-panel')", true));
    EXPECT_TRUE(s.script("return document.querySelector('.focus-panel').textContent.includes('Focus for…')").get<bool>());
    // Type 1 into the custom field as a user would, then Start.
    json field = s.find(".focus-custom input");
    ASSERT_TRUE(field.is_object());
    s.send_keys(field, "1");
    s.script("Array.from(document.querySelectorAll('.focus-panel button')).find(b => b.textContent === 'Start').click()");
    ASSERT_TRUE(s.wait_for("return (document.querySelector('.focus-remaining') || {}).textContent || ''", "1:00") ||
                s.wait_for("return (document.querySelector('.focus-remaining') || {}).textContent || ''", "0:59"));
    json st = hook(s, "focusState");
    ASSERT_TRUE(st.contains("ok")) << st.dump();
    EXPECT_TRUE(st["ok"]["muted"].get<bool>());
    EXPECT_EQ(st["ok"]["block"]["durationMin"], 1);
    EXPECT_FALSE(st["ok"]["block"]["mutedBefore"].get<bool>());
    EXPECT_TRUE(s.script("return localStorage.getItem('halm:focus') !== null").get<bool>());
    app.keep_screenshot("shell-layers-focus-block");
    hook(s, "advanceClock", json::array({61000}));
    EXPECT_TRUE(s.wait_for("return (document.querySelector('.toast .toast-text') || {}).textContent || ''", "Focus session complete"));
    app.keep_screenshot("shell-layers-focus-complete");
    st = hook(s, "focusState");
    EXPECT_TRUE(st["ok"]["block"].is_null());
    EXPECT_FALSE(st["ok"]["muted"].get<bool>());
    EXPECT_TRUE(s.script("return localStorage.getItem('halm:focus') === null").get<bool>());
    EXPECT_TRUE(s.script("return document.querySelector('.focus-panel').textContent.includes('Focus for…')").get<bool>());
    s.script("document.querySelector('.focus-toggle').click()");
  }

  {
    SCOPED_TRACE("the configuration viewer from the command palette");
    ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "k"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.overlay[aria-label=\"Command palette\"]')", true));
    s.script("Array.from(document.querySelectorAll('.palette button')).find(b => b.textContent.includes('Open halm.config.toml')).click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.overlay[aria-label=\"halm.config.toml\"]')", true));
    // The viewer shows the defaults file the page is served with.
    const std::string served = s.async_script(
        "const done = arguments[0]; fetch('/halm.config.toml').then(r => r.text()).then(done, e => done('ERR ' + e))").get<std::string>();
    ASSERT_FALSE(served.empty());
    EXPECT_TRUE(s.wait_for("return document.querySelector('.overlay[aria-label=\"halm.config.toml\"] textarea').value", served));
    app.keep_screenshot("shell-layers-config");
    s.script("Array.from(document.querySelectorAll('.overlay[aria-label=\"halm.config.toml\"] button')).find(b => b.textContent === 'Save').click()");
    EXPECT_EQ(toast_text(s), "Config is read-only in this version. Edit halm.config.toml directly.");
    s.script("Array.from(document.querySelectorAll('.overlay[aria-label=\"halm.config.toml\"] button')).find(b => b.textContent === 'Close').click()");
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.overlay[aria-label=\"halm.config.toml\"]')", false));
  }

  {
    SCOPED_TRACE("Ctrl+, lands on the Settings Map");
    ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "comma"));
    EXPECT_TRUE(s.wait_for("return (document.querySelector('.settings-body h2') || {}).textContent || ''", "Settings Map"));
    EXPECT_EQ(s.text("return document.querySelector('.settings-nav button.on').textContent"), "Settings Map");
    // A global canvas has the canvas header, with the hint row below it.
    EXPECT_EQ(s.text("return document.querySelector('.canvas-header .surface-name').textContent"), "Settings");
    app.keep_screenshot("shell-layers-settings-map");
  }

  const pid_t app_pid = app.app_pid();
  ASSERT_GT(app_pid, 0);
  const auto web = web_processes(app_pid);
  ASSERT_FALSE(web.empty()) << "no WebKitWebProcess child of " << app_pid;

  {
    SCOPED_TRACE("the Diagnostics dashboard is live while a photo folder is ingested");
    s.script("document.querySelector('.rail-item[aria-label=Diag]').click()");
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('.dashboard .tile[data-tile]').length", 12));
    EXPECT_EQ(s.text("return Array.from(document.querySelectorAll('.dashboard .tile[data-tile] .k')).map(k => k.textContent).join('|')"),
              "Tier 1 processed|Photo embeds|Doc embeds|Email embeds|Dir-watcher events|Tier 1 p95|Photo embed p95|Mode flips|Battery|Thermal|CPU load|Idle");
    // A machine reading is either a value or the dash with its reason, never blank.
    const json machine = s.script(
        "return ['battery','thermal','cpu','idle'].map(id => { const t = document.querySelector(`.tile[data-tile=${id}]`);"
        " return [t.querySelector('.v').textContent, t.dataset.status, t.title]; })");
    for (const auto& m : machine) {
      ASSERT_TRUE(m.is_array());
      if (m[0] == "—") EXPECT_FALSE(m[2].get<std::string>().empty()) << m.dump();
      else EXPECT_NE(m[1], "missing") << m.dump();
    }

    const fs::path photos = app.home().root() / "Pictures" / "trip";
    ASSERT_TRUE(make_photos(photos, 0, 12, app.env()));
    json added = s.async_script(kInvoke, {"watched_dirs_add", {{"domain", "photos"}, {"abspath", photos.string()}, {"label", nullptr}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    ASSERT_TRUE(make_photos(photos, 12, 24, app.env()));
    EXPECT_TRUE(s.wait_for("return Number(document.querySelector('.tile[data-tile=\"tier1.processed\"] .v').textContent) > 0", true, 600));
    EXPECT_TRUE(s.wait_for("return Array.from(document.querySelectorAll('.dashboard .stream li')).some(l => l.textContent.includes('tier1.processed +'))", true, 300));
    EXPECT_TRUE(s.wait_for("return Number(document.querySelector('[data-testid=items-processed]').textContent) > 0", true));
    EXPECT_TRUE(s.script("return document.querySelectorAll('.rings .ring').length").get<int>() >= 3);
    EXPECT_TRUE(s.script("return document.querySelectorAll('table.storage tr').length").get<int>() >= 1);
    app.keep_screenshot("shell-layers-dashboard");
    // Let the ingest finish so the core's work does not reach the page during the measurement.
    EXPECT_TRUE(s.wait_for("return Number(document.querySelector('.tile[data-tile=\"tier1.processed\"] .v').textContent) >= 24", true, 900));
    EXPECT_TRUE(s.script("return document.querySelectorAll('.dashboard .bar-group').length >= 1").get<bool>());
    s.script("Array.from(document.querySelectorAll('.dashboard h3')).find(h => h.textContent === 'Storage usage').scrollIntoView()");
    app.keep_screenshot("shell-layers-dashboard-lower");
    std::printf("[ shell-layers ] web process CPU with the dashboard shown, ingest done: %.2f%%\n", cpu_percent(web, 10));
  }

  {
    SCOPED_TRACE("with the dashboard hidden the web process goes quiet");
    s.script("document.querySelector('.rail-item[aria-label=Docs]').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body') && !document.querySelector('.dashboard')", true));
    // No caret blinking in a focused field: the window is left alone.
    s.script("document.activeElement && document.activeElement.blur && document.activeElement.blur()");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // A window of 20 s counts whole 10 ms ticks, and one stray collection on a
    // loaded machine can take the share to the line: the quietest of up to
    // three windows is the reading. Shown, the dashboard reads about 100%;
    // hidden, the quiet page reads up to about half a percent while the
    // whole suite runs beside it.
    double idle = 100;
    for (int window = 0; window < 3 && idle >= 1.0; ++window) idle = std::min(idle, cpu_percent(web, 20));
    std::printf("[ shell-layers ] web process CPU with the dashboard hidden: %.2f%%\n", idle);
    EXPECT_LT(idle, 1.0);
  }

  {
    SCOPED_TRACE("test:packs:seam runs the page store self-test and keeps its report");
    deliver(s, "test:packs:seam", {{"replicates", 2}});
    ASSERT_TRUE(app.wait_log("[halm:bridge] packs seam check done", 600));
    json report = hook(s, "packSeamReport");
    ASSERT_TRUE(report.contains("ok") && report["ok"].is_object()) << report.dump();
    EXPECT_EQ(report["ok"]["failed"], 0) << report["ok"]["checks"].dump(1);
    EXPECT_EQ(report["ok"]["timings"]["roundTrip"].size(), 2u);
    EXPECT_TRUE(s.wait_for("return !!(window.__halmTest.last() || {}).packSeam", true));
    // The throw-away workspace is gone again.
    json ws = s.async_script(kInvoke, {"packs_load_workspaces", json::object()});
    ASSERT_TRUE(ws.contains("ok"));
    for (const auto& w : ws["ok"]) EXPECT_EQ(w["ws_id"].get<std::string>().rfind("seam-check-", 0), std::string::npos);
  }

  {
    SCOPED_TRACE("test:screenshot:dom writes a PNG of the page through test_write_png");
    const fs::path out = app.out_dir() / "dom.png";
    deliver(s, "test:screenshot:dom", {{"out", out.string()}});
    std::string head;
    for (int i = 0; i < 150 && head.size() < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(out, std::ios::binary);
      head.assign(8, '\0');
      if (!in.read(head.data(), 8)) head.clear();
    }
    EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
    if (const char* dir = std::getenv("HALM_E2E_SHOTS_DIR"); dir && *dir && fs::exists(out))
      fs::copy_file(out, fs::path(dir) / "shell-layers-dom.png", fs::copy_options::overwrite_existing);
  }
}
