/*
 * Ends a process whose main window or set-up steps hang, and reports a main thread that stops
 * answering. Callers only set atomics in one shared state; a watchdog thread samples them each
 * second, lets watchdog_tick decide, and on expiry logs a diagnosis and exits with 1. Times count
 * from the arming instant, so arming belongs before the set-up steps and the ready signal. The
 * main-thread probe has a thread of its own and only logs.
 */
#include "app/watchdog.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/windows.h"
#include "common/threads.h"

namespace halm::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

// Callers and the watchdog thread share this without a lock. t0 is the one plain value that is
// read across threads: it is written once, before has_t0 is set, and since_t0 checks has_t0 before
// it reads t0.
struct State {
  std::once_flag armed;
  Clock::time_point t0{};
  std::atomic<bool> has_t0{false};
  std::atomic<std::uint64_t> bound{60};
  std::atomic<bool> ready{false};
  std::atomic<bool> disarmed{false};
  std::atomic<bool> steps_pending{false};
  std::atomic<std::int64_t> step_started_ns{-1};  // since t0; -1 between steps
  std::atomic<bool> probe_started{false};
  std::atomic<std::int64_t> ack{0};
};
// Never deleted, so a thread still running while statics are destroyed at exit keeps a live State.
State& st() {
  static auto* s = new State();
  return *s;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

double since_t0() {
  if (!st().has_t0.load()) return 0;
  return std::chrono::duration<double>(Clock::now() - st().t0).count();
}

// _Exit runs no destructors or exit handlers, which could themselves wait for the thread that
// hangs. The diagnosis before it may take up to 5 s.
[[noreturn]] void expire(double elapsed) {
  hostlog::line(diagnose_main_window(elapsed, st().bound.load()));
  std::_Exit(1);
}

}  // namespace

// Blanks around the number and one leading plus are accepted: " +90 " gives 90. "0", "86401",
// "-5", "1.5" and "90s" all give 60.
std::uint64_t parse_bound(std::optional<std::string_view> text) {
  if (!text) return 60;
  std::string_view t = *text;
  while (!t.empty() && is_ascii_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
  if (t.empty()) return 60;
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 60;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 60;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests whether v * 10 + d would pass the 64-bit maximum before computing it; a wrapped value
    // could otherwise land inside 1..86400 and be accepted.
    if (v > (UINT64_MAX - d) / 10) return 60;
    v = v * 10 + d;
  }
  return (v >= 1 && v <= 86400) ? v : 60;
}

// The order of the tests matters. With a bound of 60, a step that has run 60 s expires even if the
// window is ready; a step at 10 s continues even if 75 s have passed without a ready signal; with
// no step running, those 75 s expire. A ready window with steps pending continues, so a later step
// that hangs is still caught.
Tick watchdog_tick(const TickState& s, std::uint64_t bound_s) {
  const double bound = static_cast<double>(bound_s);
  if (s.step_s && *s.step_s >= bound) return Tick::Expire;
  if (s.ready) return s.steps_pending ? Tick::Continue : Tick::Stop;
  if (s.step_s) return Tick::Continue;
  return s.elapsed_s < bound ? Tick::Continue : Tick::Expire;
}

std::string one_decimal(double s) { return fmt::format("{:.1f}", s); }

void arm_startup_watchdog() {
  std::call_once(st().armed, [] {
    st().t0 = Clock::now();
    st().has_t0.store(true);
    const char* env = std::getenv(kBoundVar);
    st().bound.store(parse_bound(env ? std::optional<std::string_view>(env) : std::nullopt));
    const auto bound = st().bound.load();
    // The exception is caught inside the call_once body, so the flag counts as done: a later call
    // does not try again, and the program runs on without the watchdog.
    try {
      spawn_named("halm-startup-watchdog", [bound] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          TickState now;
          now.ready = st().ready.load();
          now.steps_pending = st().steps_pending.load();
          now.elapsed_s = since_t0();
          // A step that starts after elapsed_s was taken gives a slightly negative step_s, which
          // is below any bound.
          if (const auto started = st().step_started_ns.load(); started >= 0)
            now.step_s = now.elapsed_s - static_cast<double>(started) / 1e9;
          // Keeps looping instead of returning, so that rearm_startup_watchdog can put the same
          // thread back to work.
          if (st().disarmed.load()) continue;
          switch (watchdog_tick(now, bound)) {
            case Tick::Stop: return;
            case Tick::Continue: break;
            case Tick::Expire:
              // Looks again because a disarm may have come in after the check above; the continue
              // goes on with the outer loop.
              if (st().disarmed.load()) continue;
              expire(now.elapsed_s);
          }
        }
      });
      hostlog::line(fmt::format(
          "[halm:startup] watchdog armed: the main window must load a page or send its first IPC within {}s ({} overrides)",
          bound, kBoundVar));
    } catch (const std::exception& e) {
      hostlog::line(fmt::format("[halm:startup] could not start the watchdog thread: {} \u2014 a main window that never "
                                "appears will NOT be detected this run",
                                e.what()));
    }
  });
}

void disarm_startup_watchdog() { st().disarmed.store(true); }
// t0 is left alone, so the time spent disarmed still counts towards the bound.
void rearm_startup_watchdog() { st().disarmed.store(false); }

void set_startup_ready(std::string_view word) {
  if (st().ready.exchange(true)) return;
  hostlog::line(fmt::format("[halm:startup] main window ready via {} after {}s", word, one_decimal(since_t0())));
}

bool startup_ready() { return st().ready.load(); }
double seconds_since_start() { return since_t0(); }
std::uint64_t bound_seconds() { return st().bound.load(); }

void set_setup_steps_pending(bool pending) { st().steps_pending.store(pending); }
// Before arming, since_t0 is 0, so a step begun that early is timed from the arming instant.
void setup_step_started() { st().step_started_ns.store(static_cast<std::int64_t>(since_t0() * 1e9)); }
void setup_step_finished() { st().step_started_ns.store(-1); }

std::string diagnosis_line(double elapsed_s, std::uint64_t bound_s, std::string_view found, std::string_view visible,
                           std::string_view native_handle) {
  return fmt::format(
      "[halm:startup] main window not ready after {}s (limit {}s, {} to override): found={} visible={} "
      "native-handle={} \u2014 this process holds the single-instance lock and would swallow every later launch "
      "(#2441); exiting so the next launch wins",
      one_decimal(elapsed_s), bound_s, kBoundVar, found, visible, native_handle);
}

// The window queries may block on a stuck main thread, so they run on a helper thread and this one
// waits for the answer with a limit. Each way out still yields a complete line, with the reason in
// the visible field when the window could not be asked.
std::string diagnose_main_window(double elapsed_s, std::uint64_t bound_s) {
  auto* h = windows::host();
  if (!h) {
    return diagnosis_line(elapsed_s, bound_s, "false", "err(no app handle \u2014 setup() was never reached)", "n/a");
  }
  // exists() itself may need the main thread; ask it on the probe thread too.
  struct Answer {
    bool found = false;
    std::string visible, handle;
  };
  // Shared with the helper thread, so an answer that comes after the wait was given up still has a
  // live promise to write to.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  try {
    spawn_named("halm-startup-probe", [h, promise] {
      Answer a;
      a.found = h->exists("main");
      if (a.found) {
        auto v = h->is_visible("main");
        a.visible = v ? (*v ? "true" : "false") : "err(" + v.error() + ")";
        auto n = h->native_handle("main");
        a.handle = n ? *n : "err(" + n.error() + ")";
      }
      promise->set_value(std::move(a));
    });
  } catch (const std::exception& e) {
    return diagnosis_line(elapsed_s, bound_s, "true", fmt::format("err(probe thread could not start: {})", e.what()), "n/a");
  }
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return diagnosis_line(
        elapsed_s, bound_s, "true",
        "err(probe did not answer within 5s \u2014 the event loop is not servicing window queries)", "n/a");
  }
  Answer a = fut.get();
  if (!a.found) return diagnosis_line(elapsed_s, bound_s, "false", "n/a", "n/a");
  return diagnosis_line(elapsed_s, bound_s, "true", a.visible, a.handle);
}

void start_mainthread_probe() {
  // Set before the thread is started, so a failed start is not tried again.
  if (st().probe_started.exchange(true)) return;
  hostlog::line("[halm:mainthread] probe started (a closure every 60s, stalled after 5s unanswered)");
  try {
    spawn_named("halm-mainthread-probe", [] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        auto* h = windows::host();
        if (!h) continue;
        auto answered = std::make_shared<std::atomic<bool>>(false);
        const auto posted = Clock::now();
        h->post_to_main([answered] { answered->store(true); });
        bool stalled = false;
        // Leaves only once the closure has run, so at most one probe closure is queued and a hang
        // gives one STALLED line. A closure that runs after 12 s is reported as stalled at about 5
        // s and as resumed at about 12 s.
        for (;;) {
          // After a reported stall this does not break, so that the RESUMED line below is still
          // written.
          if (answered->load() && !stalled) break;
          std::this_thread::sleep_for(std::chrono::seconds(1));
          const bool done = answered->load();
          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - posted).count();
          if (!stalled && !done && secs >= 5) {
            hostlog::line(fmt::format(
                "[halm:mainthread] STALLED: a closure posted to the main thread has not run for {}s \u2014 the window is "
                "unresponsive and every IPC response, event and synchronous storage read the webview makes is queued "
                "behind it (compare [halm:jsbeat])",
                secs));
            stalled = true;
          } else if (stalled && done) {
            hostlog::line(fmt::format("[halm:mainthread] RESUMED after {}s", secs));
            break;
          }
        }
      }
    });
  } catch (const std::exception& e) {
    hostlog::line(fmt::format("[halm:mainthread] could not start the probe thread: {} \u2014 no main-thread lines will follow",
                              e.what()));
  }
}

// A failed exchange reloads cur, so the loop ends as soon as another thread has stored a nonce at
// least as large. With 7 stored, 5 changes nothing.
void probe_ack(std::int64_t nonce) {
  auto cur = st().ack.load();
  while (nonce > cur && !st().ack.compare_exchange_weak(cur, nonce)) {
  }
}
std::int64_t probe_ack_nonce() { return st().ack.load(); }

}  // namespace halm::watchdog
