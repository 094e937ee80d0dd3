// The program's records read and seeded with halm-console over its own
// profile (while the program is not running), and quitting the program.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/webdriver.h"

namespace halm::testing {

// Ended, or left for its parent to reap.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Runs the calls through halm-console over the program's profile; answers one answer per call.
inline std::vector<nlohmann::json> console(AppUnderTest& app, const std::vector<nlohmann::json>& calls) {
  TempDir dir("halm-console-calls");
  std::string lines;
  for (const auto& c : calls) lines += c.dump() + "\n";
  write_file(dir / "calls.jsonl", lines);
  std::string cmd = "env -i";
  for (const auto& [k, v] : app.env()) {
    if (k == "DISPLAY") continue;
    cmd += " " + shell_quote(k + "=" + v);
  }
  cmd += " " + shell_quote(std::string(HALM_BINARY_DIR) + "/bin/halm-console") + " < " + shell_quote((dir / "calls.jsonl").string()) + " 2>/dev/null";
  // The program's data-directory lock can outlive its window by a moment; a
  // console that could not take it ran nothing, so it is simply run again.
  std::vector<nlohmann::json> out;
  for (int attempt = 0; attempt < 100 && out.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::istringstream in(run_capture(cmd));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
      if (v.is_object() && !v.contains("event") && !v.contains("channel")) out.push_back(v);
    }
  }
  return out;
}

inline nlohmann::json call(const std::string& cmd, nlohmann::json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// Ends the session (the program quits with its window) and waits for the process to go.
inline bool stop(AppUnderTest& app, std::unique_ptr<Session>& s) {
  const pid_t pid = app.app_pid();
  s->end();
  for (int i = 0; i < 200; ++i) {
    if (pid <= 0 || process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace halm::testing
