// Calls a command the way the page does: through dispatch_command, waiting for
// its one answer whether the body runs inline or as a task.
//
//   auto a = halm::testing::call_command("run_get", R"({"runId":"r1"})");
//   EXPECT_TRUE(a.ok) << a.text;
//
// A name the dispatcher does not handle answers as the shell would:
// handled = false, text "Command <name> not found".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/command.h"
#include "common/wire.h"

namespace halm::testing {

struct Answer {
  bool handled = true;
  bool ok = false;
  std::string text;  // the JSON answer, or the error text
};

// A call handed to the dispatcher whose answer may still be on its way.
class PendingCall {
 public:
  PendingCall(bool handled, std::string name, std::shared_future<Answer> answer)
      : handled_(handled), name_(std::move(name)), answer_(std::move(answer)) {}

  bool handled() const { return handled_; }
  // True when the answer is in already (a synchronous command answers before
  // the dispatch returns).
  bool answered() const {
    return handled_ && answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the answer; a call left unanswered past the limit fails the test.
  Answer wait(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    if (!handled_) return {false, false, "Command " + name_ + " not found"};
    if (answer_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name_ << " was not answered within " << limit.count() << " s";
      return {true, false, "<no answer>"};
    }
    return answer_.get();
  }

 private:
  bool handled_;
  std::string name_;
  std::shared_future<Answer> answer_;
};

// A call from the main window with the given JSON text as its arguments.
inline cmd::CommandCall make_call(std::string name, std::string_view args_json) {
  cmd::CommandCall c;
  c.name = std::move(name);
  auto parsed = wire::parse(args_json);
  if (!parsed) ADD_FAILURE() << "bad test JSON " << args_json << ": " << parsed.error().message;
  c.args = parsed ? std::move(*parsed) : wire::Value{};
  c.window = {"main", "halm://localhost"};
  return c;
}

// Gives the call a reply handle of its own and hands it to the dispatcher.
inline PendingCall send_command(cmd::CommandCall call) {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> answer = promise->get_future().share();
  call.reply = std::make_shared<cmd::CommandReply>(
      [promise](std::string json) { promise->set_value({true, true, std::move(json)}); },
      [promise](std::string error) { promise->set_value({true, false, std::move(error)}); });
  std::string name = call.name;
  const bool handled = cmd::dispatch_command(std::move(call));
  return PendingCall(handled, std::move(name), std::move(answer));
}

inline Answer call_command(cmd::CommandCall call) { return send_command(std::move(call)).wait(); }

inline Answer call_command(std::string name, std::string_view args_json = "{}") {
  return call_command(make_call(std::move(name), args_json));
}

}  // namespace halm::testing
