// halm-console: the command surface without a window.
//
// Starts exactly as the desktop program does for the profile its environment
// selects (data-directory lock, set-up steps: stores opened and migrated), then
// answers JSON lines {"cmd": "...", "args": {...}} from standard input through
// the same dispatcher and command bodies, one JSON line per call:
//   {"ok": <answer>}  or  {"err": "<error text>"}
// A raw binary answer (a rendered PDF) comes as {"ok_bytes": "<base64>"}.
// Started with exactly "--render-pdf" it is the PDF renderer child, as the
// desktop program is, so its own pdf_render starts itself.
// Events emitted while a call runs are written as {"event": "<name>", "payload": ...},
// and messages on a per-call channel as {"channel": <id>, "payload": ...}.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/command.h"
#include "app/events.h"
#include "app/line_reader.h"
#include "app/startup.h"
#include "common/base64.h"
#include "common/wire.h"
#include "pdf/worker.h"

namespace {

std::mutex out_mu;

void write_line(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string err_line(std::string_view text) { return "{\"err\":" + halm::wire::json_string(text) + "}"; }

struct Answer {
  bool ok;
  std::string text;
  bool bytes = false;
};

// Where a call's answer lands. Most answers come before the console starts
// waiting (every Sync command answers inline), so taking one costs no system
// call: no promise (whose once-flag wakes the kernel on every answer) and no
// wake-up unless the console is already asleep.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ready{false};
  std::optional<Answer> answer;

  void put(Answer a) {
    {
      std::lock_guard lk(mu);
      if (answer) return;
      answer = std::move(a);
      ready.store(true, std::memory_order_release);
    }
    cv.notify_one();
  }

  Answer take() {
    // Watch for a moment before sleeping, so a run of calls does not pay a
    // wake-up through the kernel for each.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (!ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return answer.has_value(); });
    return std::move(*answer);
  }
};

// Held only by the reply's callbacks: when the last of them goes without an
// answer (the call was dropped), the console says so instead of waiting forever.
struct Answerer {
  std::shared_ptr<Pending> pending;
  ~Answerer() {
    if (pending) pending->put({false, "console: the call was dropped without an answer"});
  }
};

// Reads one request line; answers its reply line.
std::string handle(const std::string& input) {
  using namespace halm;
  auto parsed = wire::parse(input);
  if (!parsed) return err_line("console: bad request line: " + parsed.error().message);
  const wire::Value* name = parsed->find("cmd");
  if (!name || !name->is_string()) return err_line("console: request needs a \"cmd\" string");

  cmd::CommandCall call;
  call.name = name->str();
  // The arguments are moved out of the parsed line, not copied: the last
  // "args" member, as find() would answer it.
  call.args = wire::Value(wire::Object{});
  auto& members = parsed->obj();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == "args") {
      call.args = std::move(it->second);
      break;
    }
  }
  auto pending = std::make_shared<Pending>();
  auto to = std::make_shared<Answerer>();
  to->pending = pending;
  call.reply = std::make_shared<cmd::CommandReply>(
      [to](std::string json) { to->pending->put({true, std::move(json)}); },
      [to](std::string text) { to->pending->put({false, std::move(text)}); },
      [to](std::string bytes) { to->pending->put({true, std::move(bytes), true}); });
  to.reset();
  // The console stands in for the main window; it has no web view behind it.
  call.window = {"main", "console"};
  const std::string cmd_name = call.name;
  if (!cmd::dispatch_command(std::move(call))) return err_line("Command " + cmd_name + " not found");
  Answer a = pending->take();
  if (a.ok && a.bytes) return "{\"ok_bytes\":" + wire::json_string(base64::encode(a.text)) + "}";
  return a.ok ? "{\"ok\":" + a.text + "}" : err_line(a.text);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halm;
  if (auto code = pdf::worker_mode_switch(argc, argv)) return *code;
  startup::take_lock_or_exit([](const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  });
  if (auto r = startup::run_steps(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  events::set_sink([](std::string_view name, std::string_view payload) {
    write_line("{\"event\":" + wire::json_string(name) + ",\"payload\":" + std::string(payload) + "}");
  });
  cmd::set_channel_sink([](const std::string&, std::uint64_t id, std::string_view payload) -> std::expected<void, std::string> {
    write_line("{\"channel\":" + std::to_string(id) + ",\"payload\":" + std::string(payload) + "}");
    return {};
  });
  // Lines are cut from large reads of the descriptor: the stream library's
  // per-character work showed in every call's cost.
  cmd::LineReader lines(cmd::fd_source(STDIN_FILENO), cmd::kMaxMessageBytes);
  while (auto line = lines.next()) {
    if (line->oversized != 0) {
      write_line(err_line("console: " + cmd::message_too_large(line->oversized)));
      continue;
    }
    if (line->text.find_first_not_of(" \t\r") == std::string::npos) continue;
    write_line(handle(line->text));
  }
  return 0;
}
