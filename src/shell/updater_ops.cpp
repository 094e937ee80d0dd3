// "plugin:updater|check|download|install|download_and_install": the updater
// behind the page's update client. Network work runs on its own thread; the
// answer and the download's progress go back through the window's reply and
// channel.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/threads.h"
#include "shell/shell.h"
#include "shell/shell_internal.h"
#include "shell/updater.h"

namespace halm::shell::detail {
namespace {

// Answers the page's updater commands in two steps joined by a numeric id. A check that finds a
// newer release stores it in a process-wide, mutex-guarded map and replies with its id; a later
// download passes that id back to fetch and verify the package. Nothing is installed, so the
// outcome of a download is a file path for the user.
struct Pending {
  std::mutex mu;
  std::map<long, updater::Update> updates;
  long next = 1;
};
// Allocated once and never destroyed, so a worker thread still running at process exit can use the
// map and its mutex.
Pending& pending_updates() {
  static auto* p = new Pending();
  return *p;
}

// Absent values and values of any non-integer kind give nullopt, so callers treat a missing and a
// mistyped argument alike.
std::optional<std::int64_t> whole(const wire::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_int()) return std::get<std::int64_t>(v->v);
  if (v->is_uint()) return static_cast<std::int64_t>(std::get<std::uint64_t>(v->v));
  return std::nullopt;
}

updater::Settings settings() {
  const auto& ctx = S().opts.context;
  auto dir = platform_dirs::app_data_dir();
  return updater::settings_from(ctx.updater, ctx.version, dir ? *dir / "updates" : std::filesystem::path());
}

// Copies the entry out under the lock and leaves it in the map, so the same id can be downloaded
// again, for instance after a failed attempt.
std::optional<updater::Update> take(const wire::Value& args) {
  const auto rid = whole(args.find("rid"));
  if (!rid) return std::nullopt;
  auto& p = pending_updates();
  std::lock_guard lk(p.mu);
  auto it = p.updates.find(static_cast<long>(*rid));
  if (it == p.updates.end()) return std::nullopt;
  return it->second;
}

void download(const std::string& label, const wire::Value& args, const std::shared_ptr<PendingReply>& reply) {
  auto u = take(args);
  if (!u) return reply->send(false, "no pending update with that id; check for updates again");
  std::optional<std::uint64_t> channel;
  if (const auto c = whole(args.find("onEvent"))) channel = static_cast<std::uint64_t>(*c);
  // Captures by value, because this thread can outlive the caller's label and args.
  spawn_named("halm-updater-download", [label, channel, u = *u, reply] {
    auto event = [&](const nlohmann::json& e) {
      if (channel) channel_send(label, *channel, e.dump());
    };
    auto peer = updater::make_peer();
    bool started = false;
    std::size_t seen = 0;
    auto kept = updater::download_and_verify(*peer, settings(), u, [&](std::size_t got, std::optional<std::size_t> total) {
      if (!started) {
        started = true;
        event({{"event", "Started"}, {"data", {{"contentLength", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}}}});
      }
      // The callback reports a running total while the page expects increments: totals of 4096 and
      // then 10000 go out as 4096 and 5904.
      event({{"event", "Progress"}, {"data", {{"chunkLength", got - seen}}}});
      seen = got;
    });
    // A failure is told by the reply alone; no Finished event follows, even if Started was already
    // sent.
    if (!kept) return reply->send(false, kept.error());
    event({{"event", "Finished"}});
    // Nothing is installed here: the verified package is kept for the user.
    reply->send(true, nlohmann::json{{"manual", true}, {"version", u.version}, {"path", kept->string()}}.dump());
  });
}

}  // namespace

// True means the op belongs to the updater and its reply is sent here or by the worker; false
// leaves the reply untouched for the caller.
bool updater_call(WindowRec* w, std::string_view op, const wire::Value& args, const std::shared_ptr<PendingReply>& reply) {
  if (op == "updater|check") {
    std::string target = "linux-x86_64";
    if (const auto* t = args.find("target"); t && t->is_string()) target = t->str();
    spawn_named("halm-updater-check", [target, reply] {
      auto peer = updater::make_peer();
      const auto s = settings();
      auto r = updater::check(*peer, s, target);
      if (!r) return reply->send(false, r.error());
      // Being up to date is a success whose JSON payload is null.
      if (!*r) return reply->send(true, "null");
      auto& p = pending_updates();
      long rid;
      {
        // The lock covers only numbering and storing; ids start at 1 and are not reused, so
        // repeated checks keep separate entries.
        std::lock_guard lk(p.mu);
        rid = p.next++;
        p.updates[rid] = **r;
      }
      const auto& u = **r;
      reply->send(true, nlohmann::json{{"rid", rid},
                                       {"currentVersion", s.current_version},
                                       {"version", u.version},
                                       {"date", u.date},
                                       {"body", u.notes},
                                       {"rawJson", nlohmann::json::parse(u.raw_json, nullptr, false)}}
                            .dump());
    });
    return true;
  }
  if (op == "updater|download" || op == "updater|download_and_install") {
    download(w->label, args, reply);
    return true;
  }
  if (op == "updater|install") {
    reply->send(false, "this install updates from the package: the verified file is kept for a manual update, nothing is run");
    return true;
  }
  return false;
}

}  // namespace halm::shell::detail
