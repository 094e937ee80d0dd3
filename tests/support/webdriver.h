// A WebKitWebDriver session on the real program: start the driver, open a
// session (which starts halm), run scripts in the page, end the session.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/ports.h"
#include "support/program.h"

namespace halm::testing {

using nlohmann::json;

inline size_t wd_collect(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// One WebDriver request; answers the response's "value" (or null when unreachable).
inline json wd(const std::string& method, const std::string& url, const json& body = nullptr) {
  CURL* c = curl_easy_init();
  std::string out;
  const std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.empty() ? "{}" : payload.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, wd_collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return nullptr;
  auto j = json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("value")) return nullptr;
  return j["value"];
}

class Session {
 public:
  explicit Session(const std::string& base) : base_(base) {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", halm_binary().string()}, {"args", json::array({"--automation"})}}}}}}}};
    for (int i = 0; i < 200 && id_.empty(); ++i) {
      json v = wd("POST", base_ + "/session", caps);
      if (v.is_object() && v.contains("sessionId")) id_ = v["sessionId"].get<std::string>();
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Session() { end(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return !id_.empty(); }
  const std::string& id() const { return id_; }
  // Ends the session; the driver closes the program.
  void end() {
    if (!id_.empty()) wd("DELETE", base_ + "/session/" + id_);
    id_.clear();
  }
  json script(const std::string& body, json args = json::array()) {
    return wd("POST", base_ + "/session/" + id_ + "/execute/sync", {{"script", body}, {"args", args}});
  }
  json async_script(const std::string& body, json args = json::array()) {
    return wd("POST", base_ + "/session/" + id_ + "/execute/async", {{"script", body}, {"args", args}});
  }
  json navigate(const std::string& url) { return wd("POST", base_ + "/session/" + id_ + "/url", {{"url", url}}); }
  json actions(const json& a) { return wd("POST", base_ + "/session/" + id_ + "/actions", {{"actions", a}}); }
  // A real mouse click (move, press, release) at the centre of the first element matching `css`.
  json pointer_click(const std::string& css) {
    json el = find(css);
    json origin = el.contains("value") ? el["value"] : el;
    return actions(json::array({{{"type", "pointer"},
                                 {"id", "mouse"},
                                 {"parameters", {{"pointerType", "mouse"}}},
                                 {"actions", json::array({{{"type", "pointerMove"}, {"origin", origin}, {"x", 0}, {"y", 0}},
                                                          {{"type", "pointerDown"}, {"button", 0}},
                                                          {{"type", "pointerUp"}, {"button", 0}}})}}}));
  }
  json handles() { return wd("GET", base_ + "/session/" + id_ + "/window/handles"); }
  json handle() { return wd("GET", base_ + "/session/" + id_ + "/window"); }
  json switch_to(const std::string& h) { return wd("POST", base_ + "/session/" + id_ + "/window", {{"handle", h}}); }
  // The handle of the window other than `main` once there are two (a pop-out opening), or "".
  std::string other_window(const json& main, int tries = 100) {
    for (int i = 0; i < tries; ++i) {
      const json hs = handles();
      if (hs.is_array() && hs.size() == 2) return (hs[0] == main ? hs[1] : hs[0]).get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  json find(const std::string& css) {
    return wd("POST", base_ + "/session/" + id_ + "/element", {{"using", "css selector"}, {"value", css}});
  }
  json send_keys(const json& element, const std::string& text) {
    const std::string eid = element.begin().value().get<std::string>();
    return wd("POST", base_ + "/session/" + id_ + "/element/" + eid + "/value", {{"text", text}});
  }
  // Types into a text field until it holds exactly `text`: keys sent while a field
  // re-renders as it takes focus can lose the first one. Each try selects what the
  // field holds, so the keys replace it.
  bool fill(const std::string& css, const std::string& text) {
    for (int i = 0; i < 3; ++i) {
      script("const el = document.querySelector(arguments[0]); el.focus(); el.select();", {css});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      send_keys(find(css), text);
      if (script("return document.querySelector(arguments[0]).value", {css}) == text) return true;
    }
    return false;
  }
  // Polls a script until it answers `want` (page start-up is asynchronous).
  bool wait_for(const std::string& body, const json& want, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
      if (script(body) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The test bridge is installed (the page's script has run).
  bool wait_test_bridge() { return wait_for("return typeof window.__halmTest", "object"); }
  // The test bridge is installed and a workspace is mounted.
  bool wait_workspace() {
    return wait_test_bridge() && wait_for("return window.__halmTest.workspaceState().loadedDocId !== null", true);
  }
  // Opens the workspace's first document page from Home (where the app lands)
  // and answers its id; on a document page already, answers that page.
  std::string open_first_doc() {
    wait_for("return !!document.querySelector('.ProseMirror.doc-body, .home-canvas .card[data-page-id]')", true);
    script("const c = document.querySelector('.home-canvas .card[data-page-id]'); if (c) c.click();");
    wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true);
    return script("return window.__halmTest.workspaceState().currentPackId").get<std::string>();
  }
  // A script's answer as text: a string as it is, anything else as JSON.
  std::string text(const std::string& body) {
    json v = script(body);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

 private:
  std::string base_;
  std::string id_;
};

// invoke() through the shell's transport: {"ok": json} or {"err": text}.
inline constexpr const char* kInvoke = R"JS(
  const done = arguments[arguments.length - 1];
  window.__halmIpc.invoke(arguments[0], arguments[1])
    .then((r) => done({ ok: JSON.parse(r) }), (e) => done({ err: String(e) }));
)JS";

// Calls one of the page's own functions that it exposes to the driver in test
// mode (window.__halmTest): {"ok": value} or {"err": text}.
inline constexpr const char* kPageHook = R"JS(
  const done = arguments[arguments.length - 1];
  const [name, args] = [arguments[0], arguments[1]];
  Promise.resolve()
    .then(() => window.__halmTest[name](...args))
    .then((r) => done({ ok: r === undefined ? null : r }), (e) => done({ err: String(e && e.message ? e.message : e) }));
)JS";

inline json hook(Session& s, const std::string& name, json args = json::array()) { return s.async_script(kPageHook, {name, args}); }

// The notice on screen now ("" when none).
inline std::string toast(Session& s) { return s.text("return (document.querySelector('.toast-text') || {}).textContent || ''"); }
// Every toast on screen, joined: what a failed wait prints, so the reason is not hidden behind the newest notice.
inline std::string toasts(Session& s) { return s.text("return [...document.querySelectorAll('.toast-text')].map((t) => t.textContent).join(' | ')"); }

// Every text the notice shows from now on, in order: a notice shown for a
// moment is seen even when a poll comes after it has gone.
inline void record_toasts(Session& s) {
  s.script(
      "window.__toasts = [];"
      "const seen = () => { const t = document.querySelector('.toast-text'); if (t && t.textContent && window.__toasts.at(-1) !== t.textContent) window.__toasts.push(t.textContent); };"
      "new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true});");
}
inline bool toast_seen(Session& s, const std::string& text, int tries = 300) {
  return s.wait_for("return window.__toasts.includes(" + json(text).dump() + ")", true, tries);
}

// Opens Settings at the section whose button reads `section`.
inline bool open_settings(Session& s, const std::string& section) {
  s.script("document.querySelector('.rail-item[aria-label=Settings]').click()");
  if (!s.wait_for("return !!document.querySelector('.settings-nav')", true)) return false;
  s.script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === arguments[0]).click()", json::array({section}));
  return true;
}

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = hay.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// A private X server, a fresh profile, a WebDriver and the program in test mode.
class AppUnderTest {
 public:
  explicit AppUnderTest(const std::map<std::string, std::string>& extra_env = {}) {
    env_ = home_.env();
    for (const auto& [k, v] : extra_env) env_[k] = v;
    env_["DISPLAY"] = x_.display();
    env_["HALM_TEST_MODE"] = "1";
    env_["HALM_TEST_OUTPUT_DIR"] = (home_.root() / "out").string();
    std::filesystem::create_directories(home_.root() / "out");
    port_ = free_port();
    driver_ = std::make_unique<Child>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, env_);
  }
  bool x_ok() const { return x_.ok(); }
  const std::string& display() const { return x_.display(); }
  const TempHome& home() const { return home_; }
  std::map<std::string, std::string>& env() { return env_; }
  std::filesystem::path data_dir() const { return home_.data_dir(); }
  std::filesystem::path host_log() const { return home_.root() / "state" / "app.halm.editor" / "logs" / "halm.log"; }
  std::filesystem::path out_dir() const { return home_.root() / "out"; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A new session starts the program; the page is up when the shell's bridge is.
  std::unique_ptr<Session> start() {
    auto s = std::make_unique<Session>(base());
    if (!s->ok()) return s;
    s->wait_for("return typeof window.__halmIpc", "object");
    return s;
  }
  // The program's process id, from the data-directory lock.
  pid_t app_pid() const {
    std::string t = read_file(data_dir() / "instance.lock");
    try {
      return static_cast<pid_t>(std::stol(t));
    } catch (...) {
      return -1;
    }
  }
  // Saves a PNG of the screen into HALM_E2E_SHOTS_DIR when that is set (for a
  // person to look at); answers the path written or an empty path.
  std::filesystem::path keep_screenshot(const std::string& name) {
    const char* dir = std::getenv("HALM_E2E_SHOTS_DIR");
    if (!dir || !*dir) return {};
    std::filesystem::create_directories(dir);
    // The web view paints after the DOM settles; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto p = std::filesystem::path(dir) / (name + ".png");
    return screenshot(p) ? p : std::filesystem::path();
  }
  // One rectangle of the screen ({x, y, width, height} in screen pixels) and
  // what it must show: ImageMagick operations on the crop, then a measure (0 to
  // 1) that must come out between `above` and `below`. By default: more than
  // one flat grey.
  struct ScreenCheck {
    std::array<int, 4> rect;
    std::vector<std::string> ops = {"-colorspace", "Gray"};
    std::string measure = "%[fx:standard_deviation]";
    double above = 0.05;
    double below = 2;
  };
  // The mean saturation of the rectangle: above `above` where controls are drawn in the
  // accent colour, below `below` where a picture must be grey.
  static ScreenCheck saturation(std::array<int, 4> rect, double above, double below = 2) {
    return {rect, {"-colorspace", "HSL", "-channel", "G", "-separate", "+channel"}, "%[fx:mean]", above, below};
  }
  // The screen as a user sees it may lag the page by seconds (the web view
  // presents frames late under load). Takes screenshots until every check
  // holds, or `timeout` passed; the last shot is kept like keep_screenshot's.
  // Answers whether they all held.
  bool screenshot_when_drawn(const std::string& name, const std::vector<ScreenCheck>& checks, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto shot = home_.root() / "drawn.png";
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool drawn = false;
    do {
      if (!screenshot(shot)) break;
      drawn = true;
      for (const auto& c : checks) {
        const auto& r = c.rect;
        std::vector<std::string> argv = {"convert", shot.string(), "-crop",
                                         std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" + std::to_string(r[0]) + "+" + std::to_string(r[1])};
        argv.insert(argv.end(), c.ops.begin(), c.ops.end());
        argv.insert(argv.end(), {"-format", c.measure, "info:"});
        Child measure(argv, env_);
        const auto res = measure.wait(std::chrono::seconds(60));
        try {
          const double v = std::stod(res.out);
          drawn = drawn && res.exit_code == 0 && v > c.above && v < c.below;
        } catch (...) {
          drawn = false;
        }
      }
      if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (!drawn && std::chrono::steady_clock::now() < until);
    if (const char* dir = std::getenv("HALM_E2E_SHOTS_DIR"); dir && *dir && std::filesystem::exists(shot)) {
      std::filesystem::create_directories(dir);
      std::filesystem::copy_file(shot, std::filesystem::path(dir) / (name + ".png"), std::filesystem::copy_options::overwrite_existing);
    }
    return drawn;
  }
  // Polls the host log until it holds `needle`.
  bool wait_log(const std::string& needle, int tries = 300) const {
    for (int i = 0; i < tries; ++i) {
      if (read_file(host_log()).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Takes a PNG of the whole X screen (ImageMagick's import).
  bool screenshot(const std::filesystem::path& png) {
    auto e = env_;
    Child c({"import", "-window", "root", png.string()}, e);
    return c.wait(std::chrono::seconds(60)).exit_code == 0;
  }

 private:
  Xvfb x_;
  TempHome home_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  std::unique_ptr<Child> driver_;
};

}  // namespace halm::testing
