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
// A request that carries an "id" (any JSON value) does not hold up the lines
// after it: its answer line comes when the call completes, with the id first,
// {"id": <id>, "ok": ...}, so a stream and the call that cancels it can overlap.
// At the end of the input the console waits for those answers before it exits.
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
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

// Writes one line, given in parts, with one system call unless the pipe takes
// only some of it. No stream buffer in between: each answer went out through
// one anyway, and copying it there showed in every call. The lock keeps lines
// whole when events are written from other threads.
void write_line(std::initializer_list<std::string_view> parts) {
  std::array<iovec, 8> iov;
  std::size_t n = 0;
  for (std::string_view part : parts) iov.at(n++) = {const_cast<char*>(part.data()), part.size()};
  iov.at(n++) = {const_cast<char*>("\n"), 1};
  iovec* at = iov.data();
  std::lock_guard lk(out_mu);
  while (n > 0) {
    const ssize_t wrote = ::writev(STDOUT_FILENO, at, static_cast<int>(n));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;  // nobody is reading any more: the line is lost, as through the stream
    }
    auto left = static_cast<std::size_t>(wrote);
    for (; n > 0 && left >= at->iov_len; ++at, --n) left -= at->iov_len;
    if (n > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + left;
      at->iov_len -= left;
    }
  }
}

void write_err(std::string_view text) { write_line({"{\"err\":", halm::wire::json_string(text), "}"}); }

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

// The call's reply handle, and what says so when the call is dropped without
// an answer (the handle goes unanswered) instead of leaving the console waiting
// forever. One allocation: the callbacks point at it and live exactly as long
// as it does.
struct Answerer {
  std::shared_ptr<Pending> pending;
  halm::cmd::CommandReply reply;

  explicit Answerer(std::shared_ptr<Pending> p)
      : pending(std::move(p)),
        reply([this](std::string json) { pending->put({true, std::move(json)}); },
              [this](std::string text) { pending->put({false, std::move(text)}); },
              [this](std::string bytes) { pending->put({true, std::move(bytes), true}); }) {}
  ~Answerer() {
    if (!reply.answered()) pending->put({false, "console: the call was dropped without an answer"});
  }
};

// The calls with an id that have not answered yet; the console waits for them
// at the end of its input.
struct Outstanding {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;

  void add() {
    std::lock_guard lk(mu);
    ++count;
  }
  void done() {
    {
      std::lock_guard lk(mu);
      --count;
    }
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return count == 0; });
  }
};
Outstanding outstanding;

// The reply of a call with an id: writes the answer line itself, whenever
// and on whichever thread the call completes.
struct IdAnswerer {
  std::string id_json;
  halm::cmd::CommandReply reply;

  explicit IdAnswerer(std::string id)
      : id_json(std::move(id)),
        reply([this](std::string json) { write_line({"{\"id\":", id_json, ",\"ok\":", json, "}"}); },
              [this](std::string text) {
                write_line({"{\"id\":", id_json, ",\"err\":", halm::wire::json_string(text), "}"});
              },
              [this](std::string bytes) {
                write_line({"{\"id\":", id_json, ",\"ok_bytes\":", halm::wire::json_string(halm::base64::encode(bytes)),
                            "}"});
              }) {
    outstanding.add();
  }
  ~IdAnswerer() {
    if (!reply.answered())
      write_line({"{\"id\":", id_json, ",\"err\":",
                  halm::wire::json_string("console: the call was dropped without an answer"), "}"});
    outstanding.done();
  }
};

// Reads one request line; writes its reply line.
void handle(const std::string& input) {
  using namespace halm;
  auto parsed = wire::parse(input);
  if (!parsed) return write_err("console: bad request line: " + parsed.error().message);
  const wire::Value* name = parsed->find("cmd");
  if (!name || !name->is_string()) return write_err("console: request needs a \"cmd\" string");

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
  // The console stands in for the main window; it has no web view behind it.
  call.window = {"main", "console"};
  if (const wire::Value* id = parsed->find("id")) {
    auto answerer = std::make_shared<IdAnswerer>(wire::write_compact(*id));
    cmd::CommandReply* reply = &answerer->reply;
    call.reply = std::shared_ptr<cmd::CommandReply>(answerer, reply);
    if (!cmd::dispatch_command(std::move(call))) answerer->reply.reject("Command " + name->str() + " not found");
    return;
  }
  auto pending = std::make_shared<Pending>();
  auto answerer = std::make_shared<Answerer>(pending);
  cmd::CommandReply* reply = &answerer->reply;
  call.reply = std::shared_ptr<cmd::CommandReply>(std::move(answerer), reply);
  if (!cmd::dispatch_command(std::move(call))) return write_err("Command " + name->str() + " not found");
  Answer a = pending->take();
  if (!a.ok) return write_err(a.text);
  if (a.bytes) return write_line({"{\"ok_bytes\":", wire::json_string(base64::encode(a.text)), "}"});
  write_line({"{\"ok\":", a.text, "}"});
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
    write_line({"{\"event\":", wire::json_string(name), ",\"payload\":", payload, "}"});
  });
  cmd::set_channel_sink([](const std::string&, std::uint64_t id, std::string_view payload) -> std::expected<void, std::string> {
    write_line({"{\"channel\":", std::to_string(id), ",\"payload\":", payload, "}"});
    return {};
  });
  // Lines are cut from large reads of the descriptor: the stream library's
  // per-character work showed in every call's cost.
  cmd::LineReader lines(cmd::fd_source(STDIN_FILENO), cmd::kMaxMessageBytes);
  while (auto line = lines.next()) {
    if (line->oversized != 0) {
      write_err("console: " + cmd::message_too_large(line->oversized));
      continue;
    }
    if (line->text.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle(line->text);
  }
  outstanding.wait_all();
  return 0;
}
