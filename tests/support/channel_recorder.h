// Records what command bodies send on per-call channels, as the shell would
// deliver it to the page: install one per test process, then read the JSON
// messages of a channel id in order.
//
//   halm::testing::ChannelRecorder chans;        // installs itself as the sink
//   auto call = send_command(make_call("zanu_local_install", R"({"onLine": 7})"));
//   ... chans.messages(7) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command.h"

namespace halm::testing {

class ChannelRecorder {
 public:
  ChannelRecorder() {
    cmd::set_channel_sink([this](const std::string&, std::uint64_t id, std::string_view payload) -> std::expected<void, std::string> {
      std::lock_guard lk(mu_);
      if (closed_.count(id)) return std::unexpected(std::string("channel closed by the page"));
      got_[id].emplace_back(payload);
      cv_.notify_all();
      return {};
    });
  }
  ~ChannelRecorder() { cmd::set_channel_sink(nullptr); }
  ChannelRecorder(const ChannelRecorder&) = delete;
  ChannelRecorder& operator=(const ChannelRecorder&) = delete;

  std::vector<std::string> messages(std::uint64_t id) const {
    std::lock_guard lk(mu_);
    auto it = got_.find(id);
    return it == got_.end() ? std::vector<std::string>{} : it->second;
  }
  // Waits (bounded) until the channel holds at least n messages.
  bool wait_for(std::uint64_t id, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      auto it = got_.find(id);
      return it != got_.end() && it->second.size() >= n;
    });
  }
  // Later sends on the channel fail, as when the page has gone away.
  void close(std::uint64_t id) {
    std::lock_guard lk(mu_);
    closed_[id] = true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<std::string>> got_;
  std::map<std::uint64_t, bool> closed_;
};

}  // namespace halm::testing
